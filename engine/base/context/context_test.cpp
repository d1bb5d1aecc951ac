/*
 * Runs contexts through cancellation, causes, values and deadlines. Tests that block put the wait
 * on a second thread, end it by a cancel or a clock step, and join before they read the result.
 * Time comes from a FakeClock placed in the base context by WithClock, so contexts derived from it
 * measure deadlines on a clock that the test moves by hand.
 */
#include "base/context/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace ferrow {
namespace {

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, CancelFromAnotherThreadWakesEveryDescendant) {
  auto [parent, cancel] = context::WithCancel(Context());
  auto [child, child_cancel] = context::WithCancel(parent);
  // Static because keys are compared by their address: storing and looking up must use this same
  // object.
  static const ContextKey<int> key;
  Context grandchild = context::WithValue(child, key, 42);
  Error seen;
  // The cancel may come before or after Wait begins, and both orders must give the same error.
  // Reading seen is sound only after the join below.
  std::thread waiter([&] { seen = grandchild.Wait(); });
  std::thread canceller([cancel = cancel] { cancel(); });
  canceller.join();
  waiter.join();
  EXPECT_EQ(seen, context::Canceled);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(*grandchild.Value(key), 42);
  // A second cancel changes nothing.
  child_cancel(errors::Text("late"));
  // The child ended through its parent, which was cancelled without a cause, so Cause falls back
  // to Err and the late text is not recorded.
  EXPECT_EQ(context::Cause(child), context::Canceled);
}

TEST(Context, CancelDoesNotReachParentsOrDetachedContexts) {
  auto [parent, cancel] = context::WithCancel(Context());
  auto [child, child_cancel] = context::WithCancel(parent);
  // Made from the child, so neither the child's cancel nor the parent's later one may reach it.
  Context detached = context::WithoutCancel(child);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
  EXPECT_FALSE(detached.Done());
}

TEST(Context, CauseIsKeptApartFromErr) {
  Error why = errors::Text("disk full");
  auto [ctx, cancel] = context::WithCancel(Context());
  auto [child, unused] = context::WithCancel(ctx);
  // Err stays the fixed Canceled value that callers compare with; the reason travels separately
  // and is handed down to the child.
  cancel(why);
  EXPECT_EQ(ctx.Err(), context::Canceled);
  EXPECT_EQ(context::Cause(ctx), why);
  EXPECT_EQ(context::Cause(child), why);
}

// A weak cancel reaches the context while anything made from it is held,
// and is a harmless no-op once nothing is.
TEST(Context, WeakCancelReachesOnlyHeldContexts) {
  static const ContextKey<int> key;
  WeakCancelFunc weak;
  Context held;
  {
    auto [ctx, cancel] = context::WithCancel(Context());
    weak = cancel.Weak();
    // The value context keeps its ancestor's state alive after ctx and cancel go out of scope, so
    // the weak cancel still has a target.
    held = context::WithValue(ctx, key, 1);
  }
  EXPECT_FALSE(held.Done());
  weak();
  EXPECT_TRUE(held.Done());
  EXPECT_EQ(held.Err(), context::Canceled);

  auto [parent, parentCancel] = context::WithCancel(Context());
  {
    auto [gone, goneCancel] = context::WithCancel(parent);
    // Both gone and goneCancel end with this block, leaving the weak cancel nothing to act on,
    // though the parent is still live.
    weak = goneCancel.Weak();
  }
  weak();
  EXPECT_FALSE(parent.Done()) << "a weak cancel never reaches the parent";
  parentCancel();
  // A default-made weak cancel points at no state and must be callable all the same.
  WeakCancelFunc().operator()();
}

TEST(Context, ValuesAreFoundUpTheChainAndShadowed) {
  static const ContextKey<std::string> name;
  static const ContextKey<int> other;
  Context a = context::WithValue(Context(), name, std::string("outer"));
  Context b = context::WithValue(a, name, std::string("inner"));
  EXPECT_EQ(*a.Value(name), "outer");
  EXPECT_EQ(*b.Value(name), "inner");
  EXPECT_EQ(b.Value(other), nullptr);
}

TEST(Context, DeadlineFiresOnTheFakeClock) {
  time::FakeClock clock;
  Context base = context::WithClock(Context(), clock);
  auto [ctx, cancel] = context::WithTimeout(base, 5 * time::Second);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(ctx.Deadline()->Sub(clock.Now()), 5 * time::Second);
  clock.Advance(4 * time::Second);
  EXPECT_FALSE(ctx.Done());
  // The steps add up to 4 + 1 = 5 seconds, exactly the deadline, so reaching it counts as passing
  // it.
  clock.Advance(time::Second);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), context::DeadlineExceeded);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Context, EarlierParentDeadlineWins) {
  time::FakeClock clock;
  Context base = context::WithClock(Context(), clock);
  auto [parent, c1] = context::WithTimeout(base, time::Second);
  auto [child, c2] = context::WithTimeout(parent, time::Hour);
  // The child asked for an hour but reports the parent's one second, the earlier of the two.
  EXPECT_EQ(child.Deadline()->Sub(clock.Now()), time::Second);
  clock.Advance(time::Second);
  EXPECT_EQ(child.Err(), context::DeadlineExceeded);
}

TEST(Context, CancelStopsTheDeadlineTimer) {
  time::FakeClock clock;
  auto [ctx, cancel] = context::WithTimeout(context::WithClock(Context(), clock), time::Minute);
  EXPECT_EQ(clock.Pending(), 1u);
  cancel();
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_EQ(ctx.Err(), context::Canceled);
}

TEST(Context, SleepWaitsForTheClockOrTheCancel) {
  time::FakeClock clock;
  auto [ctx, cancel] = context::WithCancel(context::WithClock(Context(), clock));
  // Starts as a real error, so the nil check below proves that Sleep assigned its result.
  Error first = errors::Text("unset");
  std::thread sleeper([&, ctx = ctx] { first = time::Sleep(ctx, 10 * time::Second); });
  // The sleeper must have its timer set before the clock moves. Otherwise its ten seconds would
  // count from the advanced time and the join would hang.
  clock.WaitForTimers(1);
  clock.Advance(10 * time::Second);
  sleeper.join();
  EXPECT_FALSE(first);

  Error second;
  std::thread interrupted([&, ctx = ctx] { second = time::Sleep(ctx, time::Hour); });
  // Makes the cancel interrupt a sleep that is already waiting, not one that has yet to start.
  clock.WaitForTimers(1);
  cancel();
  interrupted.join();
  EXPECT_EQ(second, context::Canceled);
  // Nothing advances the clock here, so the call returns only because an ended context is noticed
  // without waiting out the second.
  EXPECT_EQ(time::Sleep(ctx, time::Second), context::Canceled);
}

}  // namespace
}  // namespace ferrow
