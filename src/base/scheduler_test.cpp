#include "base/scheduler.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/queue.hpp"
#include "base/task.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::base {
namespace {

using namespace std::chrono_literals;

TEST(ManualSchedulerTest, FiresOneShotsAndRepeatsInOrder) {
  testsupport::ManualScheduler s;
  std::vector<std::string> fired;
  s.AfterFunc(3s, [&] { fired.push_back("once@3"); });
  s.Every(2s, [&] { fired.push_back("tick"); });
  s.AfterFunc(2s, [&] { fired.push_back("once@2"); });  // same time as the first tick: created later
  auto stopped = s.AfterFunc(1s, [&] { fired.push_back("never"); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());

  s.Advance(1500ms);
  EXPECT_TRUE(fired.empty());
  s.Advance(5s);  // up to 6.5 s
  EXPECT_EQ(fired, (std::vector<std::string>{"tick", "once@2", "once@3", "tick", "tick"}));
  EXPECT_EQ(s.Pending(), 1u);  // the repeat
}

TEST(ManualSchedulerTest, CallbackMaySchedule) {
  testsupport::ManualScheduler s;
  int n = 0;
  std::function<void()> again = [&] {
    if (++n < 3) s.AfterFunc(1s, again);
  };
  s.AfterFunc(1s, again);
  s.Advance(10s);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(s.Now().time_since_epoch(), 10s);
}

TEST(ThreadSchedulerTest, RunsOneShotAndStopsRepeat) {
  ThreadScheduler s(2);
  DoneSignal once;
  s.AfterFunc(5ms, [&] { once.Close(); });
  EXPECT_TRUE(once.WaitFor(5s));

  std::atomic<int> ticks{0};
  DoneSignal three;
  auto t = s.Every(2ms, [&] {
    if (++ticks == 3) three.Close();
  });
  EXPECT_TRUE(three.WaitFor(5s));
  t->Stop();
  const int after = ticks.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_LE(ticks.load(), after + 1);  // at most one already handed to a worker
}

// A stopped timer leaves the queue at once, so the timer thread is not woken
// for it at its time and the queue lets go of its function; a handle may
// outlive the scheduler.
TEST(ThreadSchedulerTest, StoppedTimersLeaveAtOnce) {
  auto held = std::make_shared<int>(0);
  std::shared_ptr<Timer> late;
  {
    // Declared before the scheduler so that its worker, which may still be
    // inside Close, has been joined before the signal goes.
    DoneSignal ran;
    ThreadScheduler s(1);
    auto once = s.AfterFunc(1h, [held] {});
    auto every = s.Every(1h, [held] {});
    late = s.AfterFunc(2h, [] {});
    EXPECT_EQ(s.Pending(), 3u);
    EXPECT_TRUE(once->Stop());
    EXPECT_TRUE(every->Stop());
    EXPECT_FALSE(every->Stop());
    EXPECT_EQ(s.Pending(), 1u);
    once.reset();
    every.reset();
    EXPECT_EQ(held.use_count(), 1) << "the queue keeps a stopped timer's function";

    // The timer thread was waiting for the first one: the next still runs.
    auto soon = s.AfterFunc(20ms, [&] { ran.Close(); });
    auto first = s.AfterFunc(10ms, [] {});
    EXPECT_TRUE(first->Stop());
    EXPECT_TRUE(ran.WaitFor(5s));
  }
  EXPECT_TRUE(late->Stop());  // after the scheduler has gone
}

// Callbacks that block (more of them than the pool has workers) hold up no
// other callback: one that falls due meanwhile still runs, and so do ticks.
TEST(ThreadSchedulerTest, BlockedCallbacksDoNotHoldUpOthers) {
  // Declared before the scheduler, which joins its workers first.
  DoneSignal release;
  DoneSignal ran;
  DoneSignal ticked;
  std::atomic<int> ticks{0};
  ThreadScheduler s(1);
  for (int i = 0; i < 3; ++i) {
    s.AfterFunc(0ms, [&] { (void)release.WaitFor(30s); });
  }
  s.AfterFunc(1ms, [&] { ran.Close(); });
  auto t = s.Every(5ms, [&] {
    if (++ticks == 3) ticked.Close();
  });

  // Generous bounds for loaded machines: without the extra workers these
  // never come while the three callbacks block.
  EXPECT_TRUE(ran.WaitFor(20s));
  EXPECT_TRUE(ticked.WaitFor(20s));
  t->Stop();
  release.Close();
}

// A wait for a kick ends on the kick, on its context or at its time on the
// scheduler's clock; a manual clock ends it through a timer of its own.
TEST(ManualSchedulerTest, WaitKickEndsOnKickContextOrTime) {
  enum class End { Kick, Cancel, Time };
  for (End end : {End::Kick, End::Cancel, End::Time}) {
    SCOPED_TRACE(static_cast<int>(end));
    testsupport::ManualScheduler s;
    Kick kick;
    auto [ctx, cancel] = WithCancel(Context::Background());
    const auto until = s.Now() + 10s;
    std::optional<bool> kicked;
    DoneSignal returned;
    std::jthread waiter([&] {
      kicked = s.WaitKick(ctx, kick, until);
      returned.Close();
    });
    // Until the waiter has armed its timer (it has nothing else to wait on).
    for (auto stop = std::chrono::steady_clock::now() + 20s; s.Pending() == 0 && !returned.IsClosed() &&
                                                             std::chrono::steady_clock::now() < stop;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(s.Pending(), 1u);
    switch (end) {
      case End::Kick: kick.Signal(); break;
      case End::Cancel: cancel(); break;
      case End::Time:
        s.Advance(9s);
        EXPECT_FALSE(returned.IsClosed());
        s.Advance(1s);
        break;
    }
    ASSERT_TRUE(returned.WaitFor(30s));
    EXPECT_EQ(*kicked, end == End::Kick);
    EXPECT_EQ(s.Pending(), 0u) << "the wait leaves no timer behind";
  }
}

// On the real clock the waiting thread sleeps until its time itself: no
// timer is queued for the wait, so the timer thread and the workers stay
// asleep. The callback below runs while the caller waits (it is what ends the
// wait) and sees only its own timer gone.
TEST(ThreadSchedulerTest, WaitKickQueuesNoTimer) {
  ThreadScheduler s(1);
  Kick kick;
  std::atomic<std::size_t> pending{99};
  auto t = s.AfterFunc(10ms, [&] {
    pending = s.Pending();
    kick.Signal();
  });
  EXPECT_TRUE(s.WaitKick(Context::Background(), kick, s.Now() + 1h));
  EXPECT_EQ(pending.load(), 0u);

  const auto until = s.Now() + 20ms;
  EXPECT_FALSE(s.WaitKick(Context::Background(), kick, until));
  EXPECT_GE(s.Now(), until);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(s.WaitKick(ctx, kick, s.Now() + 1h));
}

TEST(BoundedQueueTest, DropOldestKeepsNewest) {
  BoundedQueue<int> q(3, Overflow::DropOldest);
  int dropped = 0;
  for (int i = 1; i <= 5; ++i) dropped += q.Push(i).dropped_oldest ? 1 : 0;
  EXPECT_EQ(dropped, 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), 4);
  EXPECT_EQ(q.TryPop(), 5);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueueTest, DropNewRefusesWhenFull) {
  BoundedQueue<int> q(1, Overflow::DropNew);
  EXPECT_TRUE(q.Push(1).accepted);
  EXPECT_FALSE(q.Push(2).accepted);
  EXPECT_EQ(q.TryPop(), 1);
}

TEST(BoundedQueueTest, PopEndsOnCloseAndOnContext) {
  BoundedQueue<int> q(4, Overflow::DropNew);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  t.join();

  q.Push(7);
  q.Close();
  EXPECT_FALSE(q.Push(8).accepted);
  EXPECT_EQ(q.Pop(Context::Background()), 7);
  EXPECT_EQ(q.Pop(Context::Background()), std::nullopt);
}

TEST(TaskTest, StopCancelsAndJoins) {
  Kick kick;
  std::atomic<int> woke{0};
  {
    Task task(Context::Background(), [&](const Context& ctx) {
      while (!ctx.Done()) {
        if (kick.Wait(ctx)) ++woke;
      }
    });
    kick.Signal();
    kick.Signal();  // coalesces with the first if not yet taken
    for (int i = 0; i < 500 && woke.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    task.Stop();
    EXPECT_TRUE(task.Done().IsClosed());
  }
  EXPECT_GE(woke.load(), 1);
}

}  // namespace
}  // namespace tovu::base
