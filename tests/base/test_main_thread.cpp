#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/klvMainThread.h"

using namespace klv;
using namespace std::chrono_literals;

namespace {

// Waits until Queue holds Count calls; false if they do not come within ten seconds.
bool WaitForPending(const TklvMainThreadQueue& queue, std::size_t count) {
  for (int i = 0; i < 10000; ++i) {
    if (queue.PendingCount() == count) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

} // namespace

TEST(MainThreadQueue, WaitingCallersGoBackUnrunWhenTheQueueShutsDownOrIsFreed) {
  // The released workers must not touch the queue again: freeing it while they wake up was a
  // use after free (ThreadSanitizer, AddressSanitizer); after Quit nothing released them.
  enum class TEnd { Quit, Free };
  for (TEnd end : {TEnd::Quit, TEnd::Free}) {
    SCOPED_TRACE(end == TEnd::Quit ? "Quit" : "Free");
    auto queue = std::make_unique<TklvMainThreadQueue>();
    std::atomic<int> ran{0};
    int owner = 0;
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.push_back(
          std::async(std::launch::async, [&, q = queue.get()] { return q->Synchronize(&owner, [&] { ++ran; }); }));
    ASSERT_TRUE(WaitForPending(*queue, 3));
    if (end == TEnd::Quit) {
      queue->Quit();
      queue->Run(); // returns at once: the queue was told to quit
    } else {
      queue.reset();
    }
    for (auto& w : waiters) {
      ASSERT_EQ(std::future_status::ready, w.wait_for(10s));
      EXPECT_FALSE(w.get());
    }
    EXPECT_EQ(0, ran);
    if (queue) {
      // A queue that is shutting down refuses later waited-for calls at once.
      auto late = std::async(std::launch::async, [&] { return queue->Synchronize(&owner, [&] { ++ran; }); });
      ASSERT_EQ(std::future_status::ready, late.wait_for(10s));
      EXPECT_FALSE(late.get());
      EXPECT_EQ(0u, queue->ProcessPending());
      EXPECT_EQ(0, ran);
    }
  }
}

TEST(MainThreadQueue, RemoveQueuedCallsOfTheNullOwnerOffTheMainThreadReturns) {
  // It used to wait for a running call of the null owner, which "no call running" looked like.
  TklvMainThreadQueue queue;
  bool ran = false;
  queue.Queue(nullptr, [&] { ran = true; });
  auto removed = std::async(std::launch::async, [&] { queue.RemoveQueuedCalls(nullptr); });
  ASSERT_EQ(std::future_status::ready, removed.wait_for(10s));
  EXPECT_EQ(0u, queue.ProcessPending());
  EXPECT_FALSE(ran);
}
