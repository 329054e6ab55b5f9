#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/klvBase_Classes.h"
#include "base/klvHandles.h"
#include "base/klvMainThread.h"

using namespace klv;
using namespace std::chrono_literals;

namespace {

// Each test gets a fresh main-thread queue whose main thread is the test's thread.
class Timer : public ::testing::Test {
protected:
  void SetUp() override { SetMainThreadQueue(&Queue); }
  void TearDown() override { SetMainThreadQueue(nullptr); }

  // A timer on a manual clock; Clock stays valid while the timer lives.
  TklvTimer* MakeTimer(int interval, TwsNotifyEvent notify) {
    auto clock = std::make_unique<TklvManualTimerClock>();
    Clock = clock.get();
    auto* timer = new TklvTimer(std::move(clock));
    timer->SetInterval(interval);
    timer->SetNotifyEvents(notify);
    return timer;
  }

  TklvMainThreadQueue Queue;
  TklvManualTimerClock* Clock = nullptr;
};

// A timer that reports when it is destroyed.
class TProbeTimer : public TklvTimer {
public:
  TProbeTimer(std::unique_ptr<TklvTimerClock> clock, std::atomic<bool>* destroyed)
      : TklvTimer(std::move(clock)), FDestroyed(destroyed) {}
  ~TProbeTimer() override { FDestroyed->store(true); }

private:
  std::atomic<bool>* FDestroyed;
};

// A timer whose own DoTimer and DoException use a member of the derived class. The step they
// take waits until the timer is being released, then gives a destructor that runs too early
// time to show: Gone tells whether the derived part was destroyed while the step ran.
class TDerivedStepTimer : public TklvTimer {
public:
  TDerivedStepTimer(std::unique_ptr<TklvTimerClock> clock, bool raise, std::atomic<bool>* entered,
                    std::atomic<bool>* gone, std::atomic<bool>* goneDuringStep)
      : TklvTimer(std::move(clock)), FRaise(raise), FEntered(entered), FGone(gone), FGoneDuringStep(goneDuringStep) {}
  ~TDerivedStepTimer() override { FGone->store(true); }

protected:
  void DoTimer() override {
    if (FRaise) throw std::runtime_error("tick");
    Step();
  }
  void DoException(const std::exception&) override { Step(); }

private:
  void Step() {
    FEntered->store(true);
    while (!Terminated()) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 200 && !FGone->load(); ++i) std::this_thread::sleep_for(1ms);
    FGoneDuringStep->store(FGone->load());
    FSteps.push_back(1); // a member of the derived class
  }

  const bool FRaise;
  std::atomic<bool>* FEntered;
  std::atomic<bool>* FGone;
  std::atomic<bool>* FGoneDuringStep;
  std::vector<int> FSteps;
};

} // namespace

TEST_F(Timer, ReleaseWaitsForTheStepOfADerivedTimerBeforeAnyDestructorRuns) {
  // The base destructor used to be the first to wait, after the derived members were gone.
  struct TCase {
    const char* Name;
    TwsNotifyEvent Notify;
    bool Raise; // the step is DoException, after DoTimer raised
  };
  for (const TCase& c : {TCase{"DoTimer on the timer thread", TwsNotifyEvent::neNoSync, false},
                         TCase{"DoException on the timer thread", TwsNotifyEvent::neNoSync, true},
                         TCase{"DoTimer on the main thread", TwsNotifyEvent::neAsynchronous, false}}) {
    SCOPED_TRACE(c.Name);
    std::atomic<bool> entered{false}, gone{false}, goneDuringStep{false};
    auto clock = std::make_unique<TklvManualTimerClock>();
    TklvManualTimerClock* manual = clock.get();
    TklvTimer* timer = new TDerivedStepTimer(std::move(clock), c.Raise, &entered, &gone, &goneDuringStep);
    timer->SetInterval(100);
    timer->SetNotifyEvents(c.Notify);
    timer->Start();
    ASSERT_TRUE(manual->WaitUntilWaiting());
    std::thread mover([&] { manual->Advance(1); }); // returns once the release cancels the clock
    std::thread releaser;
    if (c.Notify == TwsNotifyEvent::neNoSync) {
      while (!entered) std::this_thread::sleep_for(1ms);
      ReleaseTimer(timer);
    } else {
      // The step runs here on the main thread while another thread releases the timer.
      for (int i = 0; i < 10000 && Queue.PendingCount() == 0; ++i) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(1u, Queue.PendingCount());
      releaser = std::thread([&] {
        while (!entered) std::this_thread::sleep_for(1ms);
        ReleaseTimer(timer);
      });
      Queue.ProcessPending();
      releaser.join();
    }
    mover.join();
    EXPECT_EQ(nullptr, timer);
    EXPECT_TRUE(gone);
    EXPECT_FALSE(goneDuringStep);
  }
}

TEST_F(Timer, ReleaseFromInsideADerivedDoTimerOnTheMainThread) {
  // A DoTimer of its own does not set IsExecuting; the release must still see that it runs
  // inside a tick and leave the object alive until the tick has returned.
  class TSelfReleasingTimer : public TklvTimer {
  public:
    TSelfReleasingTimer(std::unique_ptr<TklvTimerClock> clock, TklvTimer** ref, std::atomic<bool>* gone)
        : TklvTimer(std::move(clock)), FRef(ref), FGone(gone) {}
    ~TSelfReleasingTimer() override { FGone->store(true); }

  protected:
    void DoTimer() override {
      std::atomic<bool>* gone = FGone;
      ReleaseTimer(*FRef);
      EXPECT_FALSE(gone->load()) << "the timer was freed inside its own tick";
    }

  private:
    TklvTimer** FRef;
    std::atomic<bool>* FGone;
  };
  std::atomic<bool> gone{false};
  auto clock = std::make_unique<TklvManualTimerClock>();
  TklvManualTimerClock* manual = clock.get();
  TklvTimer* timer = nullptr;
  timer = new TSelfReleasingTimer(std::move(clock), &timer, &gone);
  timer->SetInterval(100);
  timer->SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
  timer->Start();
  ASSERT_TRUE(manual->Advance(1));
  EXPECT_EQ(1u, Queue.ProcessPending());
  EXPECT_EQ(nullptr, timer);
  EXPECT_TRUE(Queue.RunUntil([&] { return gone.load(); }, 10s));
}

TEST_F(Timer, DefaultsAndVersion) {
  TklvTimer timer;
  EXPECT_EQ(60000, timer.Interval());
  EXPECT_EQ(TwsNotifyEvent::neNoSync, timer.NotifyEvents());
  EXPECT_FALSE(timer.Enabled());
  EXPECT_EQ(0u, timer.ThreadID());
  TklvComponent_Base component;
  EXPECT_EQ("2023.5.0", component.Version());
}

TEST_F(Timer, IntervalIsRoundedUpToWholeSteps) {
  // 250 ms in 100 ms steps: a tick after every third step, so every 300 ms.
  TklvTimer* timer = MakeTimer(250, TwsNotifyEvent::neNoSync);
  std::atomic<int> ticks{0};
  std::atomic<uint32_t> tickThread{0};
  timer->SetOnTimer([&](TObject*) {
    ++ticks;
    tickThread = CurrentThreadID();
  });
  timer->SetEnabled(true);
  ASSERT_TRUE(Clock->Advance(2));
  EXPECT_EQ(0, ticks);
  ASSERT_TRUE(Clock->Advance(1));
  EXPECT_EQ(1, ticks);
  ASSERT_TRUE(Clock->Advance(2));
  EXPECT_EQ(1, ticks);
  ASSERT_TRUE(Clock->Advance(1));
  EXPECT_EQ(2, ticks);
  EXPECT_EQ(timer->ThreadID(), tickThread.load());
  EXPECT_NE(CurrentThreadID(), tickThread.load());
  ReleaseTimer(timer);
  EXPECT_EQ(nullptr, timer);
}

TEST_F(Timer, TerminatedDuringItsPauseDeliversNoFurtherTick) {
  TklvTimer* timer = MakeTimer(300, TwsNotifyEvent::neNoSync);
  std::atomic<int> ticks{0};
  timer->SetOnTimer([&](TObject*) { ++ticks; });
  timer->Start();
  ASSERT_TRUE(Clock->Advance(2));
  timer->SetEnabled(false);
  timer->WaitFor();
  EXPECT_FALSE(timer->Enabled());
  EXPECT_EQ(0, ticks);
  timer->SetEnabled(true); // a terminated timer does not start again
  EXPECT_FALSE(timer->Enabled());
  ReleaseTimer(timer);
}

TEST_F(Timer, TerminateWakesTheRealClockAtOnce) {
  // With an hour-long step the test would hang if terminating waited for the step to pass.
  auto* timer = new TklvTimer(std::make_unique<TklvSteadyTimerClock>(std::chrono::hours(1)));
  timer->SetInterval(1000);
  timer->Start();
  std::this_thread::sleep_for(5ms);
  ReleaseTimer(timer);
  EXPECT_EQ(nullptr, timer);
}

TEST_F(Timer, HandlerErrorsOnTheTimerThread) {
  // Without OnException the step ends quietly and the next tick still comes;
  // with it the handler receives the error.
  for (bool withHandler : {false, true}) {
    TklvTimer* timer = MakeTimer(100, TwsNotifyEvent::neNoSync);
    std::atomic<int> ticks{0};
    std::string reported;
    timer->SetOnTimer([&](TObject*) {
      ++ticks;
      throw std::runtime_error("tick " + std::to_string(ticks.load()));
    });
    if (withHandler)
      timer->SetOnException([&](TObject* sender, const std::exception& e) {
        EXPECT_TRUE(static_cast<TklvTimer*>(sender)->IsExecuting());
        reported += e.what();
        reported += ";";
      });
    timer->Start();
    ASSERT_TRUE(Clock->Advance(2));
    EXPECT_EQ(2, ticks);
    EXPECT_EQ(withHandler ? "tick 1;tick 2;" : "", reported);
    EXPECT_FALSE(timer->IsExecuting());
    ReleaseTimer(timer);
  }
}

TEST_F(Timer, QueuedTickErrorReachesTheMainLoopWhichGoesOn) {
  TklvTimer* timer = MakeTimer(100, TwsNotifyEvent::neAsynchronous);
  uint32_t tickThread = 0;
  timer->SetOnTimer([&](TObject*) {
    tickThread = CurrentThreadID();
    throw EConvertError("'x' is not a valid integer value");
  });
  std::string handled;
  Queue.SetOnError([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      handled = e.what();
    }
  });
  bool after = false;
  timer->Start();
  ASSERT_TRUE(Clock->Advance(1));
  Queue.Queue(nullptr, [&] { after = true; });
  EXPECT_EQ(2u, Queue.ProcessPending());
  EXPECT_EQ("'x' is not a valid integer value", handled);
  EXPECT_TRUE(after);
  EXPECT_EQ(CurrentThreadID(), tickThread);
  ReleaseTimer(timer);
}

TEST_F(Timer, SynchronousTickRunsOnTheMainThreadWhileTheTimerWaits) {
  TklvTimer* timer = MakeTimer(100, TwsNotifyEvent::neSynchronous);
  std::atomic<int> ticks{0};
  bool onMain = false;
  timer->SetOnTimer([&](TObject*) {
    onMain = Queue.IsMainThread();
    ++ticks;
  });
  timer->Start();
  std::thread mover([&] { Clock->Advance(1); });
  EXPECT_TRUE(Queue.RunUntil([&] { return ticks == 1; }, 10s));
  mover.join();
  EXPECT_TRUE(onMain);
  ReleaseTimer(timer);
}

TEST_F(Timer, ReleasingASynchronousTimerWhoseTickWaitsDoesNotDeadlock) {
  TklvTimer* timer = MakeTimer(100, TwsNotifyEvent::neSynchronous);
  std::atomic<int> ticks{0};
  timer->SetOnTimer([&](TObject*) { ++ticks; });
  timer->Start();
  std::thread mover([&] { Clock->Advance(1, 1s); });
  for (int i = 0; i < 10000 && Queue.PendingCount() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(1u, Queue.PendingCount());
  ReleaseTimer(timer); // drops the waiting tick, which lets the timer thread end
  mover.join();
  EXPECT_EQ(0u, Queue.ProcessPending());
  EXPECT_EQ(0, ticks);
}

TEST_F(Timer, AQueuedTickOfAReleasedTimerNeverRuns) {
  // The tick is queued, then the timer is released before the main loop gets to it. Running it
  // would call into a freed object.
  TklvTimer* timer = MakeTimer(100, TwsNotifyEvent::neAsynchronous);
  int ticks = 0;
  timer->SetOnTimer([&](TObject*) { ++ticks; });
  timer->Start();
  ASSERT_TRUE(Clock->Advance(1));
  ASSERT_EQ(1u, Queue.PendingCount());
  ReleaseTimer(timer);
  EXPECT_EQ(0u, Queue.ProcessPending());
  EXPECT_EQ(0, ticks);
}

TEST_F(Timer, ReleaseFromInsideItsOwnQueuedTick) {
  std::atomic<bool> destroyed{false};
  auto clock = std::make_unique<TklvManualTimerClock>();
  TklvManualTimerClock* manual = clock.get();
  TklvTimer* timer = new TProbeTimer(std::move(clock), &destroyed);
  timer->SetInterval(100);
  timer->SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
  int ticks = 0;
  bool aliveAfterRelease = false;
  timer->SetOnTimer([&](TObject* sender) {
    ++ticks;
    ReleaseTimer(timer);
    EXPECT_EQ(nullptr, timer);
    // Still alive: the handler runs and the thread has not been waited for.
    aliveAfterRelease = !destroyed && static_cast<TklvTimer*>(sender)->Interval() == 100;
  });
  timer->Start();
  ASSERT_TRUE(manual->Advance(1));
  ASSERT_TRUE(manual->Advance(1)); // a second tick is queued behind the first
  EXPECT_EQ(2u, Queue.PendingCount());
  EXPECT_EQ(1u, Queue.ProcessPending()); // the second tick was dropped by the release
  EXPECT_EQ(1, ticks);
  EXPECT_TRUE(aliveAfterRelease);
  EXPECT_TRUE(Queue.RunUntil([&] { return destroyed.load(); }, 10s));
  EXPECT_EQ(0u, Queue.ProcessPending());
  EXPECT_EQ(1, ticks);
}

TEST_F(Timer, ReleaseFromTheTimersOwnThread) {
  // Real time in 1 ms steps: the test must not hold on to a clock that the timer frees with itself.
  std::atomic<bool> destroyed{false};
  TklvTimer* timer = new TProbeTimer(std::make_unique<TklvSteadyTimerClock>(1ms), &destroyed);
  timer->SetInterval(2);
  TklvTimer* ref = timer;
  timer->SetOnTimer([&](TObject*) { ReleaseTimer(ref); });
  timer->Start();
  EXPECT_TRUE(Queue.RunUntil([&] { return destroyed.load(); }, 10s));
  EXPECT_EQ(nullptr, ref);
}

TEST_F(Timer, ReleaseFromAnImmediateFirstTick) {
  // With Interval 0 the first tick comes at once, while Start may still be setting up the
  // thread object that the release detaches.
  for (int round = 0; round < 100; ++round) {
    std::atomic<bool> destroyed{false};
    TklvTimer* timer = new TProbeTimer(nullptr, &destroyed);
    timer->SetInterval(0);
    TklvTimer* ref = timer;
    timer->SetOnTimer([&](TObject*) { ReleaseTimer(ref); });
    timer->Start();
    ASSERT_TRUE(Queue.RunUntil([&] { return destroyed.load(); }, 10s)) << "round " << round;
  }
}

TEST_F(Timer, HandleReleasesItsTimerFromInsideAndOutsideItsTick) {
  // Reset inside its own tick: the handle reads null at once, the timer goes after the tick.
  std::atomic<bool> destroyed{false}, nullInTick{false};
  TklvTimerPtr<> handle(new TProbeTimer(std::make_unique<TklvSteadyTimerClock>(1ms), &destroyed));
  handle->SetInterval(2);
  handle->SetOnTimer([&](TObject*) {
    handle.reset();
    nullInTick = handle == nullptr;
  });
  handle->Start();
  EXPECT_TRUE(Queue.RunUntil([&] { return destroyed.load(); }, 10s));
  EXPECT_TRUE(nullInTick);

  // Going out of scope while it runs: stopped and destroyed before the scope is left.
  std::atomic<bool> destroyedRunning{false};
  {
    TklvTimerPtr<> running(new TProbeTimer(std::make_unique<TklvSteadyTimerClock>(1ms), &destroyedRunning));
    running->SetInterval(1);
    running->Start();
  }
  EXPECT_TRUE(destroyedRunning);
}

TEST_F(Timer, ReleaseOfAnEmptyReferenceDoesNothing) {
  TklvTimer* timer = nullptr;
  ReleaseTimer(timer);
  EXPECT_EQ(nullptr, timer);
}
