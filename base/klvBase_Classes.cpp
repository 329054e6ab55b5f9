#include "base/klvBase_Classes.h"

#include "base/klvMainThread.h"

namespace klv {

uint32_t CurrentThreadID() {
  static std::atomic<uint32_t> next{1};
  thread_local const uint32_t id = next.fetch_add(1);
  return id;
}

// ---- TklvIdThread ----

TklvIdThread::TklvIdThread(bool aLoop, std::string aName) : FDebugName(std::move(aName)), FLoop(aLoop) {}

TklvIdThread::~TklvIdThread() { StopThread(); }

void TklvIdThread::Start() {
  if (Terminated() || FStarted.exchange(true)) return;
  FHolds.fetch_add(1); // the running thread's hold
  FThread = std::thread([this] { Execute(); });
  FThreadAssigned.store(true);
  FThreadAssigned.notify_one();
}

void TklvIdThread::Execute() {
  // A step that releases its own thread (ReleaseTimer from an immediate tick) touches FThread:
  // wait until Start has finished assigning it.
  FThreadAssigned.wait(false);
  while (!Terminated()) {
    if (FThreadID.load() == 0) FThreadID.store(CurrentThreadID());
    try {
      Run();
    } catch (...) {
      // An error no handler took ends this step quietly; a thread must not take the process down.
    }
    if (!FLoop) break;
  }
  DropHold(); // may free this object: nothing may follow
}

void TklvIdThread::Terminate() {
  FTerminated.store(true);
  TerminateRequested();
}

void TklvIdThread::WaitFor() {
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TklvIdThread::StopThread() {
  Terminate();
  WaitFor();
  if (FThread.joinable()) FThread.detach(); // only when called on the thread itself
}

void TklvIdThread::SetFreeOnTerminate() {
  FFreeOnTerminate.store(true);
  if (FThread.joinable()) FThread.detach();
}

void TklvIdThread::DropHold() {
  if (FHolds.fetch_sub(1) == 1 && FFreeOnTerminate.load()) delete this;
}

// ---- clocks ----

bool TklvSteadyTimerClock::WaitStep() {
  std::unique_lock lock(FLock);
  FCancelled.wait_for(lock, FStep, [&] { return FCancel; });
  return !FCancel;
}

void TklvSteadyTimerClock::Cancel() {
  {
    std::lock_guard lock(FLock);
    FCancel = true;
  }
  FCancelled.notify_all();
}

bool TklvManualTimerClock::WaitStep() {
  std::unique_lock lock(FLock);
  FWaiting = true;
  FChanged.notify_all();
  FChanged.wait(lock, [&] { return FTokens > 0 || FCancel; });
  FWaiting = false;
  if (!FCancel) --FTokens;
  FChanged.notify_all();
  return !FCancel;
}

void TklvManualTimerClock::Cancel() {
  {
    std::lock_guard lock(FLock);
    FCancel = true;
  }
  FChanged.notify_all();
}

bool TklvManualTimerClock::WaitUntilWaiting(std::chrono::milliseconds timeout) {
  std::unique_lock lock(FLock);
  return FChanged.wait_for(lock, timeout, [&] { return (FWaiting && FTokens == 0) || FCancel; });
}

bool TklvManualTimerClock::Advance(int steps, std::chrono::milliseconds timeout) {
  for (int i = 0; i < steps; ++i) {
    std::unique_lock lock(FLock);
    if (!FChanged.wait_for(lock, timeout, [&] { return (FWaiting && FTokens == 0) || FCancel; })) return false;
    if (FCancel) return true;
    FTokens = 1;
    FChanged.notify_all();
    if (!FChanged.wait_for(lock, timeout, [&] { return FTokens == 0 || FCancel; })) return false;
  }
  return WaitUntilWaiting(timeout);
}

// ---- TklvTimer ----

TklvTimer::TklvTimer(std::unique_ptr<TklvTimerClock> clock)
    : TklvIdThread(true), FClock(clock ? std::move(clock) : std::make_unique<TklvSteadyTimerClock>()) {}

TklvTimer::~TklvTimer() { StopTicks(); }

void TklvTimer::StopTicks() {
  // Refuse new ticks, drop waiting ones (which also frees a timer thread waiting for its
  // synchronous tick) and wait for one that the main thread is running, then wait for the thread.
  TklvMainThreadQueue& queue = MainThreadQueue();
  queue.BlockCalls(this, true);
  Terminate();
  queue.RemoveQueuedCalls(this);
  StopThread();
  queue.BlockCalls(this, false);
}

void TklvTimer::SetEnabled(bool value) {
  if (value) {
    Start();
  } else if (Started()) {
    Terminate();
  }
}

void TklvTimer::TerminateRequested() { FClock->Cancel(); }

void TklvTimer::Run() {
  int remaining = Interval();
  try {
    for (;;) {
      if (remaining <= 0) {
        DeliverTick();
        return;
      }
      if (!FClock->WaitStep() || Terminated()) return;
      remaining -= FClock->StepMilliseconds();
    }
  } catch (const std::exception& e) {
    DoException(e);
  }
}

void TklvTimer::DeliverTick() {
  switch (NotifyEvents()) {
  case TwsNotifyEvent::neNoSync: RunHandler(); break;
  case TwsNotifyEvent::neAsynchronous: MainThreadQueue().Queue(this, [this] { RunHandler(); }); break;
  case TwsNotifyEvent::neSynchronous: MainThreadQueue().Synchronize(this, [this] { RunHandler(); }); break;
  }
}

void TklvTimer::RunHandler() {
  struct THold {
    TklvTimer* Timer;
    uint32_t Outer;
    ~THold() {
      Timer->FTickThread.store(Outer);
      Timer->DropHold(); // may free the timer
    }
  } hold{this, FTickThread.exchange(CurrentThreadID())};
  TakeHold();
  DoTimer();
}

void TklvTimer::DoTimer() {
  if (!FOnTimer) return;
  const TNotifyEvent handler = FOnTimer; // the handler may replace OnTimer while it runs
  SetIsExecuting(true);
  try {
    handler(this);
  } catch (const std::exception& e) {
    SetIsExecuting(false);
    if (!FOnException) throw;
    DoException(e);
    return;
  }
  SetIsExecuting(false);
}

void TklvTimer::DoException(const std::exception& e) {
  if (!FOnException) return;
  const TklvTimerOnException handler = FOnException;
  struct TReset {
    TklvTimer* Timer;
    ~TReset() { Timer->SetIsExecuting(false); }
  } reset{this};
  SetIsExecuting(true);
  handler(this, e);
}

void TklvTimer::ReleaseFromInside() {
  TklvMainThreadQueue& queue = MainThreadQueue();
  queue.BlockCalls(this, true);
  queue.RemoveQueuedCalls(this);
  TakeHold();
  SetFreeOnTerminate();
  Terminate();
  DropHold(); // frees the timer now if neither its thread nor a handler holds it
}

void ReleaseTimer(TklvTimer*& aTimer) {
  if (!aTimer) return;
  TklvTimer* timer = aTimer;
  aTimer = nullptr;
  // A tick runs on this thread also when a derived DoTimer runs without IsExecuting set.
  const bool inTick = timer->FTickThread.load() == CurrentThreadID();
  if (!timer->IsCurrentThread() && !timer->IsExecuting() && !inTick) {
    if (!timer->Terminated()) {
      timer->Terminate();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stop every tick while the whole object lives: a derived DoTimer or DoException may still
    // run, and the destructor of the base class runs only after the derived members are gone.
    timer->StopTicks();
    delete timer;
  } else {
    timer->ReleaseFromInside();
  }
}

} // namespace klv
