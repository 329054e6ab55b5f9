/*
 * Tests the thread list and the lock objects: the list type that always reads back as thread-only,
 * the three duplicate policies, removal from either end, direct access to the list under its lock,
 * adds from two threads at once, IsEmpty read while another thread writes, and a recursive
 * critical section. A held lock leaves every other thread waiting, so LockList must always be
 * matched by UnlockList.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "base/klvBase_Classes.h"
#include "base/klvWebSocket_Classes_SyncObjs.h"

using namespace klv;

TEST(ThreadList, TypeIsAlwaysOnlyThreadAndThereIsNoDictionary) {
  TklvThreadList list;
  for (auto type : {TklvThreadListType::tdlThreadDictionary, TklvThreadListType::tdlOnlyDictionary,
                    TklvThreadListType::tdlOnlyThread}) {
    // Whatever type is set, ListType reads back tdlOnlyThread.
    list.SetListType(type);
    EXPECT_EQ(TklvThreadListType::tdlOnlyThread, list.ListType());
  }
  int item = 0;
  // With no dictionary, a key is kept nowhere, so lookups by key or by item give null.
  list.AddKey(&item, "key");
  EXPECT_EQ(nullptr, list.GetValue("key"));
  EXPECT_EQ(nullptr, list.GetValue(&item));
}

TEST(ThreadList, DuplicatePolicies) {
  int a = 0, b = 0;
  struct TCase {
    TDuplicates Policy;
    int CountAfter;
    bool Raises;
  };
  for (const TCase& c : {TCase{TDuplicates::dupIgnore, 2, false}, TCase{TDuplicates::dupAccept, 3, false},
                         TCase{TDuplicates::dupError, 2, true}}) {
    TklvThreadList list;
    list.SetDuplicates(c.Policy);
    list.Add(&a);
    list.Add(&b);
    if (c.Raises) {
      char expected[64];
      // The message shows the pointer's address in upper-case hexadecimal after "$0".
      std::snprintf(expected, sizeof expected, "List does not allow duplicates ($0%jX)",
                    static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(&a)));
      try {
        list.Add(&a);
        ADD_FAILURE() << "no error";
      } catch (const EListError& e) {
        EXPECT_STREQ(expected, e.what());
      }
    } else {
      // dupIgnore leaves the count at 2; dupAccept stores the second &a, giving 3.
      list.Add(&a);
    }
    EXPECT_EQ(c.CountAfter, list.Count());
  }
}

TEST(ThreadList, RemoveByDirectionAndLockedAccess) {
  int a = 0, b = 0;
  TklvThreadList list;
  list.SetDuplicates(TDuplicates::dupAccept);
  for (void* p : {static_cast<void*>(&a), static_cast<void*>(&b), static_cast<void*>(&a)}) list.Add(p);
  // The list is [a, b, a]; searching from the end removes the last a and returns its index, 2.
  EXPECT_EQ(2, list.RemoveItem(&a, TDirection::FromEnd));
  // Removes the first a from the front at index 0, leaving [b]; a second call finds nothing and
  // returns -1.
  EXPECT_EQ(0, list.Remove(&a));
  EXPECT_EQ(-1, list.Remove(&a));
  // Returns the underlying vector with the lock held until UnlockList below.
  auto& items = list.LockList();
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(&b, items[0]);
  list.UnlockList();
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
}

TEST(SyncObjects, GuardedOperationsFromTwoThreads) {
  TklvThreadSafeStringList strings;
  strings.SetDuplicates(TDuplicates::dupAccept);
  TklvThreadList list;
  list.SetDuplicates(TDuplicates::dupAccept);
  auto work = [&](int base) {
    for (int i = 0; i < 2000; ++i) {
      strings.Add(std::to_string(base + i));
      list.Add(&strings);
    }
  };
  std::thread t1(work, 0), t2(work, 100000);
  t1.join();
  t2.join();
  // 2 threads times 2000 adds each, with duplicates accepted, so no add is lost.
  EXPECT_EQ(4000, strings.Count());
  EXPECT_EQ(4000, list.Count());
}

TEST(SyncObjects, IsEmptyReadsWithoutTheLockWhileAnotherThreadChangesTheList) {
  // A data race for ThreadSanitizer unless the count it reads is kept under the lock.
  TklvThreadList list;
  int item = 0;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      list.Add(&item);
      list.Remove(&item);
    }
    list.LockList().push_back(&item); // a change made through the locked list counts on unlock
    list.UnlockList();
    done = true;
  });
  while (!done) (void)list.IsEmpty();
  writer.join();
  EXPECT_FALSE(list.IsEmpty());
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
}

TEST(SyncObjects, CriticalSectionTryAcquireFromAnotherThread) {
  TklvCriticalSection cs;
  cs.Acquire();
  EXPECT_TRUE(cs.TryAcquire()); // recursive on the same thread
  cs.Release();
  bool other = true;
  // The first thread still holds the lock once after one Acquire, one TryAcquire and one Release,
  // so another thread fails.
  std::thread([&] { other = cs.TryAcquire(); }).join();
  EXPECT_FALSE(other);
  // Drops the last hold, so the next thread can take the lock.
  cs.Release();
  std::thread([&] {
    other = cs.TryAcquire();
    if (other) cs.Release();
  }).join();
  EXPECT_TRUE(other);
}

TEST(SyncObjects, ThreadSafeObjectEntersAndLeaves) {
  TklvThreadSafe safe;
  // Entering twice on one thread does not block, as long as each EnterCS has its own LeaveCS.
  safe.EnterCS();
  safe.EnterCS();
  safe.LeaveCS();
  safe.LeaveCS();
}
