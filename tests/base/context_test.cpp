/*
 * Checks how contexts end: by cancel or by deadline, with the matching error, passed from parent
 * to child but not back up. It also covers what hangs on that end, namely waits, sleeps and
 * registered callbacks. The hour-long times are never meant to run out; a wait that misses its
 * wake-up shows as a stuck test. Time is real here, so tests that need a deadline to pass use a
 * few milliseconds and Wait.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quorvex::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.SleepFor(1ms));
}

TEST(ContextTest, CancelEndsOnceWithCanceled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Done());
  cancel();
  // A repeated cancel must be harmless.
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(ErrCanceled()));
  EXPECT_EQ(ctx.Err().message(), "context canceled");
  EXPECT_FALSE(ctx.SleepFor(1h));  // returns at once
  ctx.Wait();
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  ctx.Wait();
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  cancel();  // after the deadline: the error stays
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  // Nothing waits between creation and this check, so the context has to be ended already when it
  // is returned.
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, ParentEndPropagatesWithParentsError) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
  // The end must have reached both levels when this returns, as the checks below do not wait. The
  // grandchild reports the cancel, not its own unexpired timeout.
  cancelParent();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));

  auto [tparent, c1] = WithTimeout(Context::Background(), 10ms);
  auto [tchild, c2] = WithCancel(tparent);
  ASSERT_TRUE(tchild.Deadline().has_value());  // inherited
  EXPECT_EQ(*tchild.Deadline(), *tparent.Deadline());
  // The child has no timeout of its own, so it ends through the parent and takes over the deadline
  // error.
  tchild.Wait();
  EXPECT_TRUE(tchild.Err().Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, ChildEndDoesNotReachParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  cancelParent();
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParents) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1h);
  auto [child, c2] = WithTimeout(parent, 2h);
  // The earlier deadline wins: asking for 2h under a 1h parent yields exactly the parent's time
  // point.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
}

TEST(ContextTest, SleepReturnsEarlyWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may land before or during the sleep, and both orders must give false. The thread is
  // declared after cancel, so it is joined before the function it refers to goes away.
  std::jthread canceller([&cancel] { cancel(); });
  // Would block the test for an hour if the wait missed the cancel.
  EXPECT_FALSE(ctx.SleepFor(1h));
  EXPECT_TRUE(ctx.Done());

  // "For ever" must not overflow the clock (UBSan) nor return at once.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::jthread canceller2([&cancel2] {
    std::this_thread::sleep_for(10ms);  // usually lets the sleep start first
    cancel2();
  });
  EXPECT_FALSE(ctx2.SleepFor(Clock::duration::max()));
  EXPECT_TRUE(Context::Background().SleepFor(-1s));  // a past time has passed
}

TEST(ContextTest, AfterFuncRunsOnceAndStopUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int ran = 0, stopped = 0;
  // The handle has to be kept: destroying it unregisters the callback, as the dropped one below
  // shows.
  AfterFuncHandle h1 = ctx.AfterFunc([&] { ran++; });
  AfterFuncHandle h2 = ctx.AfterFunc([&] { stopped++; });
  EXPECT_TRUE(h2.Stop());
  {
    AfterFuncHandle dropped = ctx.AfterFunc([&] { stopped++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped, 0);
  EXPECT_FALSE(h1.Stop());  // already ran

  int late = 0;
  AfterFuncHandle h3 = ctx.AfterFunc([&] { late++; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, ConcurrentCancelRunsEveryCallbackExactlyOnce) {
  // Repeated because each round interleaves the threads differently.
  for (int round = 0; round < 20; round++) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    std::atomic<int> calls{0};
    std::vector<Context> children;
    std::vector<CancelFunc> cancels;
    std::vector<AfterFuncHandle> handles;
    for (int i = 0; i < 16; i++) {
      auto [c, cf] = WithCancel(parent);
      handles.push_back(c.AfterFunc([&calls] { calls++; }));
      // These copies keep the children usable after the loop body's own variables are gone.
      children.push_back(c);
      cancels.push_back(cf);
    }
    {
      // The inner scope joins all threads at its closing brace, so the checks afterwards see the
      // final state.
      std::vector<std::jthread> threads;
      threads.emplace_back([&] { cancelParent(); });
      // Children 0, 2, up to 14 are cancelled both directly and through the parent, which is where
      // a callback could run twice.
      for (int i = 0; i < 16; i += 2) threads.emplace_back([&, i] { cancels[i](); });
      // Children 1, 5, 9 and 13 are waited on, and nothing but the parent's cancel ends them.
      for (int i = 1; i < 16; i += 4) {
        threads.emplace_back([&, i] { children[i].Wait(); });
      }
    }
    EXPECT_EQ(calls.load(), 16);
    for (const auto& c : children) EXPECT_TRUE(c.Err().Is(ErrCanceled()));
  }
}

// A child registers on its parent while it lives and leaves no registration
// behind once it is dropped, whether it ended first or not.
TEST(ContextTest, ManyShortLivedChildrenDoNotAccumulateOnParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  EXPECT_EQ(parent.Registrations(), 0u);
  for (int i = 0; i < 1000; i++) {
    auto [child, cancel] = WithCancel(parent);
    auto [grandchild, cancelGrandchild] = WithTimeout(child, std::chrono::hours(1));
    // One each at every level: the parent counts only its direct child, and the child of the
    // previous round is already gone.
    ASSERT_EQ(parent.Registrations(), 1u);
    ASSERT_EQ(child.Registrations(), 1u);
    // Even rounds drop an ended child, odd rounds a live one, so both ways of leaving are covered.
    if (i % 2 == 0) cancel();
  }
  EXPECT_EQ(parent.Registrations(), 0u);
}

}  // namespace
}  // namespace quorvex::base
