// The component base of the library, the worker thread base, the thread-based timer with its
// safe release, and the thread-safe base classes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/klvClasses.h"

namespace klv {

// Library version reported by every component.
inline constexpr const char* klvVersion = "2023.5.0";

// Base of every component of the library.
class TklvComponent_Base : public TComponent {
public:
  explicit TklvComponent_Base(TComponent* aOwner = nullptr) : TComponent(aOwner) {}

  std::string Version() const { return klvVersion; }

  virtual bool IsDesigning() const { return ComponentState().Designing; }
  virtual bool IsDestroying() const { return ComponentState().Destroying; }
  virtual bool IsLoading() const { return ComponentState().Loading; }
};

// A small number naming the calling thread, unique in the process and never 0.
uint32_t CurrentThreadID();

// A worker thread that runs its Run step once or, in loop mode, repeats it until terminated.
// The thread starts with Start(). Destroying the object terminates the thread and waits for it;
// a class that overrides Run must call StopThread() in its own destructor, before its members
// go away.
class TklvIdThread : public TObject {
public:
  explicit TklvIdThread(bool aLoop = true, std::string aName = {});
  ~TklvIdThread() override;

  void Start();
  // Asks the thread to end; a running step notices at its next check.
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  bool Started() const { return FStarted.load(); }
  // Waits until the thread has ended (returns at once when called on the thread itself).
  void WaitFor();

  bool Loop() const { return FLoop; }
  const std::string& DebugName() const { return FDebugName; }
  void SetDebugName(std::string value) { FDebugName = std::move(value); }

  // 0 until the thread's first Run, then the id of the thread it runs on.
  uint32_t ThreadID() const { return FThreadID.load(); }
  bool IsCurrentThread() const { return FThreadID.load() != 0 && FThreadID.load() == CurrentThreadID(); }
  // True while a handler of a derived class runs.
  bool IsExecuting() const { return FIsExecuting.load(); }

protected:
  // One step of the thread's work.
  virtual void Run() = 0;
  // Called by Terminate, on the terminating thread: wake a step that is waiting.
  virtual void TerminateRequested() {}
  void SetIsExecuting(bool value) { FIsExecuting.store(value); }
  // Terminates the thread and waits for it to end.
  void StopThread();
  // Lets the thread free its object when it ends (see TklvTimer). Holds are taken by the thread
  // while it runs and by handlers while they run; the last to let go frees the object.
  void SetFreeOnTerminate();
  void TakeHold() { FHolds.fetch_add(1); }
  void DropHold();

private:
  void Execute();

  std::thread FThread;
  std::string FDebugName;
  const bool FLoop;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FThreadAssigned{false};
  std::atomic<bool> FIsExecuting{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<int> FHolds{0};
  std::atomic<uint32_t> FThreadID{0};
};

// On which thread a timer's tick runs.
enum class TwsNotifyEvent {
  neNoSync,       // on the timer's own thread
  neAsynchronous, // queued to the main thread; the timer does not wait
  neSynchronous   // on the main thread; the timer waits until it has run
};

using TklvTimerOnException = std::function<void(TObject* sender, const std::exception& e)>;

// The countdown steps of a timer. The default clock waits 100 ms of real time per step; tests
// install TklvManualTimerClock to move time by hand.
class TklvTimerClock {
public:
  virtual ~TklvTimerClock() = default;
  // Length of one step in milliseconds, subtracted from the remaining time after each wait.
  virtual int StepMilliseconds() const { return 100; }
  // Waits one step. Returns false at once, now and later, after Cancel().
  virtual bool WaitStep() = 0;
  virtual void Cancel() = 0;
};

class TklvSteadyTimerClock : public TklvTimerClock {
public:
  explicit TklvSteadyTimerClock(std::chrono::milliseconds step = std::chrono::milliseconds(100)) : FStep(step) {}
  int StepMilliseconds() const override { return static_cast<int>(FStep.count()); }
  bool WaitStep() override;
  void Cancel() override;

private:
  const std::chrono::milliseconds FStep;
  std::mutex FLock;
  std::condition_variable FCancelled;
  bool FCancel = false;
};

// A clock that moves only when told: Advance(n) lets the timer take n steps and returns once
// it has taken them and waits for the next one (or has stopped). Whatever the timer does
// between two steps (a direct tick, queueing a tick) has happened when Advance returns.
class TklvManualTimerClock : public TklvTimerClock {
public:
  bool WaitStep() override;
  void Cancel() override;
  // Returns false if the timer did not come back to wait within Timeout.
  bool Advance(int steps = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the timer is waiting for a step.
  bool WaitUntilWaiting(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FTokens = 0;
  bool FWaiting = false;
  bool FCancel = false;
};

// A timer on a thread of its own. Set Interval, NotifyEvents, OnTimer and OnException, then
// Start() or SetEnabled(true). Dispose of it with ReleaseTimer, also from inside its own tick:
// it stops the ticks before any destructor runs, which a class that overrides DoTimer or
// DoException needs (deleting such a timer directly would free its members while a tick may
// still use them).
class TklvTimer : public TklvIdThread {
public:
  // The clock is owned by the timer; without one it counts real time in 100 ms steps.
  explicit TklvTimer(std::unique_ptr<TklvTimerClock> clock = nullptr);
  ~TklvTimer() override;

  int Interval() const { return FInterval.load(); }
  void SetInterval(int value) { FInterval.store(value); }
  // True while the timer runs; setting true starts it, setting false terminates it.
  // A terminated timer does not start again.
  bool Enabled() const { return Started() && !Terminated(); }
  void SetEnabled(bool value);
  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  void SetNotifyEvents(TwsNotifyEvent value) { FNotifyEvents.store(value); }
  const TNotifyEvent& OnTimer() const { return FOnTimer; }
  void SetOnTimer(TNotifyEvent value) { FOnTimer = std::move(value); }
  const TklvTimerOnException& OnException() const { return FOnException; }
  void SetOnException(TklvTimerOnException value) { FOnException = std::move(value); }

protected:
  virtual void DoTimer();
  virtual void DoException(const std::exception& e);
  void Run() override;
  void TerminateRequested() override;

private:
  friend void ReleaseTimer(TklvTimer*& aTimer);
  // Terminates the timer, drops its queued ticks, and waits for a tick that runs and for the
  // thread to end.
  void StopTicks();
  void DeliverTick();
  void RunHandler(); // a tick with the hold that keeps the object alive while it runs
  void ReleaseFromInside();

  std::unique_ptr<TklvTimerClock> FClock;
  std::atomic<int> FInterval{60000};
  std::atomic<TwsNotifyEvent> FNotifyEvents{TwsNotifyEvent::neNoSync};
  TNotifyEvent FOnTimer;
  TklvTimerOnException FOnException;
  // The thread a tick (DoTimer) runs on now, or 0.
  std::atomic<uint32_t> FTickThread{0};
};

// Disposes of a timer from any thread, also from inside its own tick, and clears aTimer.
// From another thread while no handler runs, the timer is terminated and freed at once (ticks
// still queued for it are dropped). From its own thread or from inside a handler, it is
// terminated and frees itself once its thread has ended and the handler has returned.
void ReleaseTimer(TklvTimer*& aTimer);

// A plain object that holds one lock (recursive, like an operating-system critical section).
class TklvThreadSafeBase : public TObject {
public:
  TklvThreadSafeBase() = default;

protected:
  virtual void DoEnterCS() { FCS.lock(); }
  virtual void DoLeaveCS() { FCS.unlock(); }

private:
  std::recursive_mutex FCS;
};

class TklvThreadSafe : public TklvThreadSafeBase {
public:
  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }
};

} // namespace klv
