/*
 * Exercises cancellation, deadlines and end-of-context callbacks against the real steady clock and
 * real threads. Contexts are derived from the shared root, ended by a cancel function or by time
 * running out, then checked through the recorded reason, the wait result or a callback counter.
 * Timeouts meant to pass last milliseconds, while the limits on waiting run to seconds, so a slow
 * machine has room. The root and the deadline timer outlive each test, so every derived context is
 * cancelled before its test ends, which takes its callback and timer entry out of them.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kb {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // An hour cannot pass during the test, so the grandchild's ErrCanceled can only have come down
  // through the child.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled()));
  EXPECT_TRUE(parent.Err().ok());
  EXPECT_TRUE(sibling.Err().ok());

  cancel_parent();
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled()));
  cancel_parent();  // a second cancel changes nothing
  cancel_sibling();
  cancel_grandchild();
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled()));
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // OnDone on an ended parent runs the callback at once, so the child is already cancelled when
  // WithCancel returns and there is no callback id to remove later.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  cancel_child();
}

TEST(Context, DeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline());
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  // The wait is cut to the child's inherited deadline, so it returns after about 20ms instead of
  // 10s.
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(child.Err().Message(), "context deadline exceeded");
  cancel();  // cancelling after the deadline keeps the reason
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  cancel_child();
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1s);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  // The earlier of the two deadlines wins: 1s from the parent against the 1h asked for.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  cancel_child();
  cancel_parent();
}

TEST(Context, OnDoneRunsOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0}, removed_calls{0};
  ctx.OnDone([&] { ++calls; });
  auto id = ctx.OnDone([&] { ++removed_calls; });
  ctx.RemoveCallback(id);
  EXPECT_EQ(calls, 0);
  cancel();
  // The first cancel set the error and took the callbacks out of the map, so this one returns
  // early and the count stays at 1.
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed_calls, 0);
  ctx.OnDone([&] { ++calls; });  // already ended: runs at once
  EXPECT_EQ(calls, 2);
}

TEST(Context, OnDoneRunsAtDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  std::atomic<int> calls{0};
  ctx.OnDone([&] { ++calls; });
  EXPECT_TRUE(ctx.WaitFor(10s));
  // WaitFor can return on the clock alone, before the timer thread has run the callbacks, so the
  // count is polled for up to about 5s (500 times 10ms).
  for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, 1);
  cancel();
  EXPECT_EQ(calls, 1);
}

// The one timer thread sleeps until the soonest deadline it knows: a sooner
// one added meanwhile, or a later one after the soonest was cancelled, still
// ends its context on time.
TEST(Context, OnDoneRunsAtEachDeadlineWhateverTheTimerWaitsFor) {
  auto fires = [](Clock::duration timeout) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    std::atomic<int> calls{0};
    ctx.OnDone([&] { ++calls; });
    for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
    int fired = calls.load();  // before cancel, which runs the callback too
    cancel();
    return fired;
  };
  auto [later, cancel_later] = WithTimeout(Context::Background(), 1h);
  std::this_thread::sleep_for(20ms);  // the timer now sleeps until the hour is up
  EXPECT_EQ(fires(10ms), 1) << "a sooner deadline";

  auto [cancelled, cancel_it] = WithTimeout(Context::Background(), 30ms);
  // Gives the timer thread time to start sleeping towards the 30ms deadline. Removing that entry
  // does not wake it; it wakes at the old time, finds the entry gone and goes on to the 60ms one.
  std::this_thread::sleep_for(5ms);
  cancel_it();
  EXPECT_EQ(fires(60ms), 1) << "a later deadline than the cancelled one the timer waited for";
  EXPECT_TRUE(later.Err().ok());
  cancel_later();
}

TEST(Context, WaitForWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(30s));
  // The bound lies below the 30s wait, so passing it shows that the cancel woke the waiter.
  EXPECT_LT(Clock::now() - start, 20s);
  t.join();
}

}  // namespace
}  // namespace kb
