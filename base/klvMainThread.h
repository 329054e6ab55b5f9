// Running calls on the main thread, queued or waited for.
//
// One TklvMainThreadQueue serves the process. Worker threads hand it calls; the main thread runs
// them when it processes the queue: a plain program calls Run() (or RunUntil()), a Qt program
// overrides Wake() to post an event to its event loop, which then calls ProcessPending().
// Every call carries an owner tag, so an object that goes away can drop its calls that are still
// waiting (RemoveQueuedCalls) and refuse new ones while it is being torn down (BlockCalls).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace klv {

class TklvMainThreadQueue {
public:
  using TCall = std::function<void()>;
  using TErrorHandler = std::function<void(std::exception_ptr error)>;

  // The calling thread becomes the main thread.
  TklvMainThreadQueue();
  virtual ~TklvMainThreadQueue();
  TklvMainThreadQueue(const TklvMainThreadQueue&) = delete;
  TklvMainThreadQueue& operator=(const TklvMainThreadQueue&) = delete;

  bool IsMainThread() const;
  void SetMainThread(std::thread::id id);

  // Runs Call on the main thread later; the caller does not wait.
  void Queue(const void* owner, TCall call);
  // Runs Call on the main thread and waits until it has run (at once when called on the main
  // thread). An error raised by Call is raised again here. Returns false when the call was
  // dropped (RemoveQueuedCalls, BlockCalls, a queue that is shutting down) instead of run.
  // A waiting caller does not touch the queue again once it is released, so the queue may be
  // freed while callers wait: they return false.
  bool Synchronize(const void* owner, TCall call);
  // Drops every waiting call of Owner (a null Owner included). Off the main thread it also waits
  // until a call of Owner that the main thread is running has returned.
  void RemoveQueuedCalls(const void* owner);
  // While blocked, calls of Owner are dropped as soon as they are handed in.
  void BlockCalls(const void* owner, bool blocked);

  // Runs the calls waiting now (not those they queue in turn); returns how many ran.
  // Must be called on the main thread.
  std::size_t ProcessPending();
  // Processes calls until Quit() is called.
  void Run();
  // Processes calls until Done() is true or Timeout has passed; returns Done().
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Ends Run, now and later, and shuts the queue down: callers waiting in Synchronize return
  // false without their call run, and so does every later Synchronize off the main thread.
  // Queued calls stay for a ProcessPending that may still come.
  void Quit();
  bool ShuttingDown() const;

  std::size_t PendingCount() const;

  // Receives errors raised by queued calls; the queue goes on. Without a handler the error's
  // message is written to standard error.
  void SetOnError(TErrorHandler handler);

protected:
  // Tells the main thread that calls are waiting. The plain loop wakes Run(); an event loop
  // posts itself a note to call ProcessPending().
  virtual void Wake();

private:
  struct TSyncState;
  struct TEntry {
    const void* Owner;
    TCall Call;
    std::shared_ptr<TSyncState> Sync; // set for Synchronize
  };

  void HandleError(std::exception_ptr error);
  bool Push(TEntry entry);
  void DropEntries(std::unique_lock<std::mutex>& lock, const void* owner);

  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<TEntry> FEntries;
  std::set<const void*> FBlocked;
  // A call runs on the main thread now, and whose it is (null is an owner like any other).
  bool FRunning = false;
  const void* FRunningOwner = nullptr;
  bool FShutDown = false;
  std::thread::id FMainThread;
  TErrorHandler FOnError;
};

// The process's queue: by default a plain queue whose main thread is the thread that started the
// program. A program with its own event loop installs its queue with SetMainThreadQueue.
TklvMainThreadQueue& MainThreadQueue();
void SetMainThreadQueue(TklvMainThreadQueue* queue);

} // namespace klv
