/*
 * Exercises contexts from creation to end: by cancel function, by deadline, or through a parent.
 * The end is observed through Done, Err, the timed and untimed waits, and OnDone hooks, with
 * causes compared by sentinel rather than by text. Tests that end a context from a second thread
 * join that thread before the test returns. Where a 30 ms deadline has to pass, the test waits up
 * to 5 s, so a slow machine delays the result instead of changing it.
 */
#include "base/context.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tovu::base {
namespace {

using namespace std::chrono_literals;

// Err() is empty while a context runs, so a live context yields false here and the optional is not
// dereferenced.
bool IsErr(const Context& c, const Sentinel& s) {
  auto e = c.Err();
  return e && Is(*e, s);
}

TEST(ContextTest, BackgroundNeverEnds) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
}

TEST(ContextTest, ChildEndsWithParentButNotTheOtherWay) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The sibling shows that cancelling one child spreads neither up to the parent nor across; it
  // ends later, through the parent.
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(IsErr(child, ErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_TRUE(IsErr(parent, ErrCanceled));
  EXPECT_TRUE(IsErr(sibling, ErrCanceled));
  cancel_parent();  // twice is harmless
  cancel_sibling();
}

TEST(ContextTest, OwnDeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(IsErr(ctx, ErrDeadlineExceeded));
  cancel();  // after the deadline, the cause stays
  EXPECT_TRUE(IsErr(ctx, ErrDeadlineExceeded));
}

TEST(ContextTest, ChildInheritsParentDeadlineAndItsCause) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 30ms);
  // The child asks for an hour but its parent ends after 30 ms, so the earlier deadline is the one
  // reported and the one that ends it.
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(IsErr(child, ErrDeadlineExceeded));
  cancel_child();
  cancel_parent();
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  // The deadline is already a second old and the next line does not wait, so the end must be
  // visible once WithDeadline returns.
  auto [ctx, cancel] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(IsErr(ctx, ErrDeadlineExceeded));
  cancel();
}

TEST(ContextTest, ChildOfEndedParentIsEnded) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  // Cancelling before the child exists means the child has to pick up the ended state when it is
  // created.
  cancel_parent();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(IsErr(child, ErrCanceled));
  cancel_child();
}

TEST(ContextTest, WithoutCancelSurvivesParentAndKeepsValues) {
  // The address of this object is the key; its value plays no part in the lookup.
  static const int key = 0;
  auto [parent, cancel] = WithCancel(WithValue(Context::Background(), &key, std::string("tx")));
  const Context detached = WithoutCancel(parent);
  // A cancellable context below the detached one must also be out of reach of the first parent's
  // cancel.
  auto [grandchild, cancel_gc] = WithCancel(detached);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(grandchild.Done());
  ASSERT_NE(detached.Value(&key), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*detached.Value(&key)), "tx");
  cancel_gc();
}

TEST(ContextTest, ValuesAreFoundUpTheChainAndShadowed) {
  // Both objects hold 0, yet they are distinct keys because they have distinct addresses.
  static const int a = 0, b = 0;
  const Context one = WithValue(Context::Background(), &a, 1);
  const Context two = WithValue(one, &b, 2);
  const Context shadow = WithValue(two, &a, 3);
  EXPECT_EQ(std::any_cast<int>(*two.Value(&a)), 1);
  EXPECT_EQ(std::any_cast<int>(*shadow.Value(&a)), 3);
  EXPECT_EQ(one.Value(&b), nullptr);
}

TEST(ContextTest, CauseIsReported) {
  static const Sentinel ErrShutdown{"shutting down"};
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  // The child comes from plain WithCancel, yet it must report the parent's cause and not
  // ErrCanceled.
  auto [child, cancel_child] = WithCancel(ctx);
  cancel(Error(ErrShutdown));
  EXPECT_TRUE(IsErr(ctx, ErrShutdown));
  EXPECT_TRUE(IsErr(child, ErrShutdown));
  cancel_child();
}

TEST(ContextTest, OnDoneHookRunsOnceAndReleasedHookNever) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0}, released{0};
  DoneHook keep = ctx.OnDone([&] { ++fired; });
  {
    // This hook is destroyed at the end of the block, before the cancel, so its counter must stay
    // at 0.
    DoneHook gone = ctx.OnDone([&] { ++released; });
  }
  std::thread t([&, cancel = cancel] { cancel(); });
  ctx.Wait();
  // The hook runs on the cancelling thread, so the counters are read after that thread has
  // finished; the wait above shows just that the context ended.
  t.join();
  cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(released.load(), 0);

  int late = 0;
  DoneHook after = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);  // already ended: runs at once
}

// Releasing a hook while another thread runs it waits until it has run, so
// the hook may use what its owner frees right after the release.
TEST(ContextTest, ReleaseWaitsForTheRunningHook) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, go = false;
  auto owned = std::make_unique<int>(0);
  // The hook writes through a raw pointer because the owner thread resets the unique_ptr; nothing
  // but the wait in Release keeps the object alive for that write.
  int* target = owned.get();
  DoneHook hook = ctx.OnDone([&, target] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // Parks the cancelling thread inside the hook, so that Release can meet a hook that is still
    // running.
    cv.wait(lock, [&] { return go; });
    *target = 1;  // the owner's object must still be there
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  {
    std::unique_lock lock(mu);
    // The owner starts after the hook has been entered. Otherwise Release could unregister a hook
    // that had not run, and the value would still be 0.
    cv.wait(lock, [&] { return entered; });
  }
  std::thread owner([&] {
    hook.Release();
    // Reading 1 means the hook's write came before Release returned, whichever of Release and `go`
    // came first.
    EXPECT_EQ(*owned, 1);
    owned.reset();
  });
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  owner.join();
  canceller.join();
}

// A hook may release itself (its owner's clean-up runs on the cancelling
// thread) without waiting for itself.
TEST(ContextTest, HookReleasingItselfDoesNotWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared before it is assigned so that the lambda can refer to it; the assignment is complete
  // before cancel() fires the hook.
  DoneHook hook;
  bool ran = false;
  hook = ctx.OnDone([&] {
    hook.Release();
    ran = true;
  });
  cancel();
  // Getting here at all shows that Release did not wait for the hook that called it.
  EXPECT_TRUE(ran);
}

TEST(ContextTest, WaitTimesOutWhileRunning) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(10ms));
  cancel();
  EXPECT_TRUE(ctx.WaitFor(10ms));
}

}  // namespace
}  // namespace tovu::base
