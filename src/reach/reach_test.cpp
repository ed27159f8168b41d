/*
 * Drives the gate with a fake clock and a spread that returns the whole window, so that delays can
 * be compared exactly. The cases cover growth and cap, a change of endpoint, the edges of the
 * blocked period and the reset on success. The last two fall back on the default random spread,
 * and the final one also on the system clock.
 */
#include "reach/reach.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace fh::reach {
namespace {

// The widest spread, so each delay shows the window it was drawn from.
Duration widest(Duration d) {
  return d;
}

class GateTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_{Time::FromCivil({2024, 5, 14, 10, 0, 0}, Zone::Fixed(3600))};
  Gate gate_{DefaultBackoff, &clock_, widest};
};

TEST_F(GateTest, WindowDoublesPerFailureUpToTheCap) {
  // The fifth failure doubles 2min four times to 32min, which the cap cuts to 30min; the 30s floor
  // comes on top and is not capped.
  const Duration want[] = {30s + 2min, 30s + 4min, 30s + 8min, 30s + 16min, 30s + 30min, 30s + 30min, 30s + 30min};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(::testing::Message() << "failure " << i + 1);
    EXPECT_EQ(gate_.Unreachable("https://backup:8443", Error("dial tcp: refused")), want[i]);
    EXPECT_EQ(gate_.Failures(), static_cast<int>(i) + 1);
    EXPECT_EQ(gate_.Blocked().retryAfter, clock_.Now().Add(want[i]));
  }
}

TEST_F(GateTest, WindowStopsAtACapThatIsNoPowerOfTwo) {
  // Doubling goes 1, 2, 4min, and the last value is cut to 3min rather than left at 2min.
  Gate odd({.Floor = 1s, .Base = 1min, .Cap = 3min}, &clock_, widest);
  const Duration want[] = {1s + 1min, 1s + 2min, 1s + 3min, 1s + 3min};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(odd.Unreachable("a", Error("down")), want[i]);
  }
}

TEST_F(GateTest, AnotherEndpointStartsTheCountAfresh) {
  (void)gate_.Unreachable("A", Error("a down"));
  (void)gate_.Unreachable("A", Error("a down"));
  EXPECT_EQ(gate_.Unreachable("B", Error("b down")), 30s + 2min);
  EXPECT_EQ(gate_.Failures(), 1);
}

TEST_F(GateTest, BlocksUntilRetryAfterWithTheLastCause) {
  Duration d = gate_.Unreachable("A", Error("first"));
  d = gate_.Unreachable("A", Error("second"));
  Time until = clock_.Now().Add(d);

  // One nanosecond short of the end still blocks; the further nanosecond below lands exactly on
  // retryAfter, which no longer does.
  clock_.Advance(d - 1ns);
  BlockState b = gate_.Blocked();
  EXPECT_TRUE(b.blocked);
  EXPECT_EQ(b.retryAfter, until);
  ASSERT_TRUE(b.cause);
  EXPECT_EQ(b.cause->message(), "second");

  clock_.Advance(1ns);
  b = gate_.Blocked();
  EXPECT_FALSE(b.blocked);
  EXPECT_FALSE(b.cause);
  EXPECT_TRUE(b.retryAfter.IsZero());
  EXPECT_EQ(gate_.Failures(), 2) << "time ends the block but not the count";
  // The count goes on from two, so the window is 2min doubled twice.
  EXPECT_EQ(gate_.Unreachable("A", Error("third")), 30s + 8min);
}

TEST_F(GateTest, FailureWhileBlockedMovesTheBlockFromNow) {
  (void)gate_.Unreachable("A", Error("x"));
  // The clock moves but stays inside the first block, which lasts 2min 30s.
  clock_.Advance(1min);
  Duration d = gate_.Unreachable("A", Error("y"));
  EXPECT_EQ(gate_.Blocked().retryAfter, clock_.Now().Add(d));
}

TEST_F(GateTest, SuccessClearsEverythingAtOnce) {
  (void)gate_.Unreachable("A", Error("x"));
  (void)gate_.Unreachable("A", Error("x"));
  gate_.Reachable();
  EXPECT_EQ(gate_.Failures(), 0);
  EXPECT_FALSE(gate_.Blocked().blocked);
  EXPECT_EQ(gate_.Unreachable("A", Error("x")), 30s + 2min);
  EXPECT_EQ(gate_.Failures(), 1) << "the endpoint is kept, so the count restarts at one";
}

TEST_F(GateTest, DefaultSpreadStaysBelowTheWindow) {
  Gate random(DefaultBackoff, &clock_);
  for (int i = 0; i < 200; ++i) {
    // Without this reset the window would double each round and outgrow the upper bound checked
    // below.
    random.Reachable();
    Duration d = random.Unreachable("A", Error("x"));
    ASSERT_GE(d, 30s);
    ASSERT_LT(d, 30s + 2min);
  }
  // A zero base cannot grow by doubling, so every failure yields just the 5s floor.
  Gate flat({.Floor = 5s, .Base = Duration::zero(), .Cap = 1min}, &clock_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(flat.Unreachable("A", Error("x")), 5s) << "an empty window adds nothing";
}

TEST(Gate, NewIsOpenWithoutFailures) {
  Gate g = New(DefaultBackoff);
  EXPECT_EQ(g.Failures(), 0);
  EXPECT_FALSE(g.Blocked().blocked);
  // The 30s floor keeps the block in force long enough for the next check, whatever the random
  // part.
  Duration d = g.Unreachable("A", Error("x"));
  EXPECT_TRUE(g.Blocked().blocked) << "a real-clock block of " << FormatDuration(d) << " is still in force";
}

}  // namespace
}  // namespace fh::reach
