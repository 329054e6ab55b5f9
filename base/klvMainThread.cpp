#include "base/klvMainThread.h"

#include <algorithm>
#include <atomic>
#include <iostream>

namespace klv {

// What a worker waiting in Synchronize waits on. It has a lock of its own and is shared by the
// worker and the queue's entry, so the worker never touches the queue once it waits: the queue
// may be freed meanwhile.
struct TklvMainThreadQueue::TSyncState {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Done = false;
  bool Dropped = false;
  std::exception_ptr Error;

  // Lets the worker go: with the call's error when it ran, or dropped when it did not.
  void Finish(bool ran, std::exception_ptr callError) {
    {
      std::lock_guard lock(Lock);
      Done = ran;
      Dropped = !ran;
      Error = std::move(callError);
    }
    Changed.notify_all();
  }
};

TklvMainThreadQueue::TklvMainThreadQueue() : FMainThread(std::this_thread::get_id()) {}

TklvMainThreadQueue::~TklvMainThreadQueue() {
  // Release every worker still waiting in Synchronize; they do not come back to the queue.
  std::deque<TEntry> entries;
  {
    std::lock_guard lock(FLock);
    FShutDown = true;
    entries.swap(FEntries);
  }
  for (auto& e : entries)
    if (e.Sync) e.Sync->Finish(false, nullptr);
  FChanged.notify_all();
}

bool TklvMainThreadQueue::IsMainThread() const {
  std::lock_guard lock(FLock);
  return std::this_thread::get_id() == FMainThread;
}

void TklvMainThreadQueue::SetMainThread(std::thread::id id) {
  std::lock_guard lock(FLock);
  FMainThread = id;
}

bool TklvMainThreadQueue::Push(TEntry entry) {
  {
    std::lock_guard lock(FLock);
    if (FBlocked.count(entry.Owner)) return false;
    // Nobody would run a waited-for call any more.
    if (entry.Sync && FShutDown) return false;
    FEntries.push_back(std::move(entry));
  }
  FChanged.notify_all();
  Wake();
  return true;
}

void TklvMainThreadQueue::Queue(const void* owner, TCall call) { Push(TEntry{owner, std::move(call), nullptr}); }

bool TklvMainThreadQueue::Synchronize(const void* owner, TCall call) {
  if (IsMainThread()) {
    call();
    return true;
  }
  auto state = std::make_shared<TSyncState>();
  if (!Push(TEntry{owner, std::move(call), state})) return false;
  // From here on only the shared state is touched: the queue may go away while we wait.
  std::unique_lock lock(state->Lock);
  state->Changed.wait(lock, [&] { return state->Done || state->Dropped; });
  if (state->Error) std::rethrow_exception(state->Error);
  return state->Done;
}

// Takes the entries of Owner out of FEntries (under FLock) and releases their waiting workers.
void TklvMainThreadQueue::DropEntries(std::unique_lock<std::mutex>& aLock, const void* owner) {
  std::deque<TEntry> dropped;
  for (auto it = FEntries.begin(); it != FEntries.end();) {
    if (it->Owner == owner) {
      dropped.push_back(std::move(*it));
      it = FEntries.erase(it);
    } else {
      ++it;
    }
  }
  aLock.unlock();
  for (auto& e : dropped)
    if (e.Sync) e.Sync->Finish(false, nullptr);
  dropped.clear(); // the calls' own captures go before the lock is taken again
  aLock.lock();
}

void TklvMainThreadQueue::RemoveQueuedCalls(const void* owner) {
  const bool onMain = IsMainThread();
  std::unique_lock lock(FLock);
  DropEntries(lock, owner);
  if (!onMain) FChanged.wait(lock, [&] { return !FRunning || FRunningOwner != owner; });
}

void TklvMainThreadQueue::BlockCalls(const void* owner, bool blocked) {
  std::lock_guard lock(FLock);
  if (blocked) {
    FBlocked.insert(owner);
  } else {
    FBlocked.erase(owner);
  }
}

std::size_t TklvMainThreadQueue::ProcessPending() {
  std::size_t budget;
  {
    std::lock_guard lock(FLock);
    budget = FEntries.size();
  }
  std::size_t ran = 0;
  while (budget-- > 0) {
    TEntry entry;
    {
      std::lock_guard lock(FLock);
      if (FEntries.empty()) break;
      entry = std::move(FEntries.front());
      FEntries.pop_front();
      FRunning = true;
      FRunningOwner = entry.Owner;
    }
    std::exception_ptr error;
    try {
      entry.Call();
    } catch (...) {
      error = std::current_exception();
    }
    ++ran;
    if (entry.Sync) {
      entry.Sync->Finish(true, error);
      error = nullptr;
    }
    {
      std::lock_guard lock(FLock);
      FRunning = false;
      FRunningOwner = nullptr;
    }
    FChanged.notify_all();
    if (error) HandleError(error);
  }
  return ran;
}

void TklvMainThreadQueue::Run() {
  for (;;) {
    {
      std::unique_lock lock(FLock);
      FChanged.wait(lock, [&] { return FShutDown || !FEntries.empty(); });
      if (FShutDown) return;
    }
    ProcessPending();
  }
}

bool TklvMainThreadQueue::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ProcessPending();
    if (done()) return true;
    std::unique_lock lock(FLock);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wake at least every 10 ms: Done() may depend on things other than this queue.
    FChanged.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)),
                        [&] { return !FEntries.empty(); });
  }
}

void TklvMainThreadQueue::Quit() {
  std::deque<TEntry> released;
  {
    std::lock_guard lock(FLock);
    FShutDown = true;
    // Waited-for calls would wait for ever: their workers go back unrun. Queued calls stay for
    // a ProcessPending that may still come.
    for (auto it = FEntries.begin(); it != FEntries.end();) {
      if (it->Sync) {
        released.push_back(std::move(*it));
        it = FEntries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : released) e.Sync->Finish(false, nullptr);
  released.clear();
  FChanged.notify_all();
  Wake();
}

bool TklvMainThreadQueue::ShuttingDown() const {
  std::lock_guard lock(FLock);
  return FShutDown;
}

std::size_t TklvMainThreadQueue::PendingCount() const {
  std::lock_guard lock(FLock);
  return FEntries.size();
}

void TklvMainThreadQueue::SetOnError(TErrorHandler handler) {
  std::lock_guard lock(FLock);
  FOnError = std::move(handler);
}

void TklvMainThreadQueue::HandleError(std::exception_ptr error) {
  TErrorHandler handler;
  {
    std::lock_guard lock(FLock);
    handler = FOnError;
  }
  if (handler) {
    handler(error);
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  } catch (...) {
    std::cerr << "Unknown error in a call queued to the main thread\n";
  }
}

void TklvMainThreadQueue::Wake() {}

namespace {
// Recorded during static initialisation, so on the thread that starts the program.
const std::thread::id GStartThread = std::this_thread::get_id();
std::atomic<TklvMainThreadQueue*> GQueue{nullptr};

TklvMainThreadQueue& DefaultQueue() {
  static TklvMainThreadQueue* queue = [] {
    auto* q = new TklvMainThreadQueue(); // never freed: worker threads may use it until exit
    if (GStartThread != std::thread::id()) q->SetMainThread(GStartThread);
    return q;
  }();
  return *queue;
}
} // namespace

TklvMainThreadQueue& MainThreadQueue() {
  TklvMainThreadQueue* q = GQueue.load();
  return q ? *q : DefaultQueue();
}

void SetMainThreadQueue(TklvMainThreadQueue* queue) { GQueue.store(queue); }

} // namespace klv
