/*
 * Checks a random function by drawing many times: small windows must yield exactly the expected
 * set of values, and the largest window must stay in range and on its grain.
 */
#include "base/jitter.h"

#include <gtest/gtest.h>

#include <set>

namespace fh {
namespace {

// Enough draws that every value of a window of at most three grains shows up.
constexpr int kDraws = 400;

TEST(Jitter, DrawsEveryWholeGrainBelowTheWindowAndNothingElse) {
  struct Case {
    const char* name;
    Duration window;
    Duration grain;
    std::set<Duration> want;
  };
  const Case kCases[] = {
      {"the window itself is never drawn", 3s, 1s, {0s, 1s, 2s}},
      {"a window between two grains", 2500ms, 1s, {0s, 1s, 2s}},
      {"a window of one grain", 1s, 1s, {0s}},
      {"a grain larger than the window", 1s, 1min, {0s}},
      {"an empty window", Duration::zero(), 1s, {0s}},
      {"a negative window", -5s, 1s, {0s}},
      {"a grain not above zero counts as a nanosecond", Duration(3), Duration::zero(), {0ns, 1ns, 2ns}},
      {"a negative grain counts as a nanosecond", Duration(2), -1s, {0ns, 1ns}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::set<Duration> seen;
    // The set drops repeats, so comparing it for equality catches both a multiple that never came
    // up and a value that should not have.
    for (int i = 0; i < kDraws; ++i) seen.insert(Jitter(c.window, c.grain));
    EXPECT_EQ(seen, c.want);
  }
}

TEST(Jitter, TheLargestWindowNeitherOverflowsNorLeavesItsGrain) {
  for (int i = 0; i < kDraws; ++i) {
    // The highest multiple here is 2562047 hours; one more hour would exceed the 64-bit nanosecond
    // count.
    Duration d = Jitter(Duration::max(), 1h);
    ASSERT_GE(d, Duration::zero());
    ASSERT_LT(d, Duration::max());
    ASSERT_EQ(d % 1h, Duration::zero());
  }
}

}  // namespace
}  // namespace fh
