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
  void Finish(bool Ran, std::exception_ptr CallError) {
    {
      std::lock_guard lock(Lock);
      Done = Ran;
      Dropped = !Ran;
      Error = std::move(CallError);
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

void TklvMainThreadQueue::SetMainThread(std::thread::id Id) {
  std::lock_guard lock(FLock);
  FMainThread = Id;
}

bool TklvMainThreadQueue::Push(TEntry Entry) {
  {
    std::lock_guard lock(FLock);
    if (FBlocked.count(Entry.Owner)) return false;
    // Nobody would run a waited-for call any more.
    if (Entry.Sync && FShutDown) return false;
    FEntries.push_back(std::move(Entry));
  }
  FChanged.notify_all();
  Wake();
  return true;
}

void TklvMainThreadQueue::Queue(const void* Owner, TCall Call) {
  Push(TEntry{Owner, std::move(Call), nullptr});
}

bool TklvMainThreadQueue::Synchronize(const void* Owner, TCall Call) {
  if (IsMainThread()) {
    Call();
    return true;
  }
  auto state = std::make_shared<TSyncState>();
  if (!Push(TEntry{Owner, std::move(Call), state})) return false;
  // From here on only the shared state is touched: the queue may go away while we wait.
  std::unique_lock lock(state->Lock);
  state->Changed.wait(lock, [&] { return state->Done || state->Dropped; });
  if (state->Error) std::rethrow_exception(state->Error);
  return state->Done;
}

// Takes the entries of Owner out of FEntries (under FLock) and releases their waiting workers.
void TklvMainThreadQueue::DropEntries(std::unique_lock<std::mutex>& Lock, const void* Owner) {
  std::deque<TEntry> dropped;
  for (auto it = FEntries.begin(); it != FEntries.end();) {
    if (it->Owner == Owner) {
      dropped.push_back(std::move(*it));
      it = FEntries.erase(it);
    } else {
      ++it;
    }
  }
  Lock.unlock();
  for (auto& e : dropped)
    if (e.Sync) e.Sync->Finish(false, nullptr);
  dropped.clear();  // the calls' own captures go before the lock is taken again
  Lock.lock();
}

void TklvMainThreadQueue::RemoveQueuedCalls(const void* Owner) {
  const bool onMain = IsMainThread();
  std::unique_lock lock(FLock);
  DropEntries(lock, Owner);
  if (!onMain) FChanged.wait(lock, [&] { return !FRunning || FRunningOwner != Owner; });
}

void TklvMainThreadQueue::BlockCalls(const void* Owner, bool Blocked) {
  std::lock_guard lock(FLock);
  if (Blocked) {
    FBlocked.insert(Owner);
  } else {
    FBlocked.erase(Owner);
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

bool TklvMainThreadQueue::RunUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  for (;;) {
    ProcessPending();
    if (Done()) return true;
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

void TklvMainThreadQueue::SetOnError(TErrorHandler Handler) {
  std::lock_guard lock(FLock);
  FOnError = std::move(Handler);
}

void TklvMainThreadQueue::HandleError(std::exception_ptr Error) {
  TErrorHandler handler;
  {
    std::lock_guard lock(FLock);
    handler = FOnError;
  }
  if (handler) {
    handler(Error);
    return;
  }
  try {
    std::rethrow_exception(Error);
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
    auto* q = new TklvMainThreadQueue();  // never freed: worker threads may use it until exit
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

void SetMainThreadQueue(TklvMainThreadQueue* Queue) { GQueue.store(Queue); }

} // namespace klv
