#include "base/klvMainThread.h"

#include <algorithm>
#include <atomic>
#include <iostream>

namespace klv {

struct TklvMainThreadQueue::TSyncState {
  bool Done = false;
  bool Dropped = false;
  std::exception_ptr Error;
};

TklvMainThreadQueue::TklvMainThreadQueue() : FMainThread(std::this_thread::get_id()) {}

TklvMainThreadQueue::~TklvMainThreadQueue() {
  // Release any worker still waiting in Synchronize.
  std::lock_guard lock(FLock);
  for (auto& e : FEntries)
    if (e.Sync) e.Sync->Dropped = true;
  FEntries.clear();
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
  std::unique_lock lock(FLock);
  FChanged.wait(lock, [&] { return state->Done || state->Dropped; });
  if (state->Error) std::rethrow_exception(state->Error);
  return state->Done;
}

void TklvMainThreadQueue::RemoveQueuedCalls(const void* Owner) {
  const bool onMain = IsMainThread();
  std::unique_lock lock(FLock);
  for (auto& e : FEntries)
    if (e.Owner == Owner && e.Sync) e.Sync->Dropped = true;
  std::erase_if(FEntries, [Owner](const TEntry& e) { return e.Owner == Owner; });
  FChanged.notify_all();
  if (!onMain) FChanged.wait(lock, [&] { return FRunningOwner != Owner; });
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
      FRunningOwner = entry.Owner;
    }
    std::exception_ptr error;
    try {
      entry.Call();
    } catch (...) {
      error = std::current_exception();
    }
    ++ran;
    {
      std::lock_guard lock(FLock);
      FRunningOwner = nullptr;
      if (entry.Sync) {
        entry.Sync->Done = true;
        entry.Sync->Error = error;
        error = nullptr;
      }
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
      FChanged.wait(lock, [&] { return FQuit || !FEntries.empty(); });
      if (FQuit) {
        FQuit = false;
        return;
      }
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
  {
    std::lock_guard lock(FLock);
    FQuit = true;
  }
  FChanged.notify_all();
  Wake();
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
