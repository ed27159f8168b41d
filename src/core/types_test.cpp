/*
 * Tests of the core records: which error classes may be retried, which run states are final, when
 * a retention policy counts as set, how records are written to and read from JSON, and how a
 * search limit is bounded.
 */
#include "core/types.h"

#include <gtest/gtest.h>

namespace fh::core {
namespace {

TEST(ErrorClass, OnlyThreeClassesAreRetryable) {
  struct Case {
    const char* cls;
    bool want;
  };
  // Matching is exact: the empty class, a different letter case and an unknown word must all come
  // out as not retryable.
  const Case cases[] = {{"transient", true}, {"unreachable", true}, {"repository-missing", true}, {"permanent", false},
                        {"capacity", false}, {"", false},           {"Transient", false},         {"quota", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    EXPECT_EQ(ErrorClass(c.cls).Retryable(), c.want);
  }
}

TEST(RetentionPolicy, AnyNeedsOneCountAboveZero) {
  EXPECT_FALSE(RetentionPolicy{}.Any());
  RetentionPolicy onlyYearly;
  onlyYearly.Yearly = 1;
  EXPECT_TRUE(onlyYearly.Any());
}

TEST(RunState, TerminalStates) {
  EXPECT_TRUE(RunState(RunState::kSucceeded).Terminal());
  EXPECT_TRUE(RunState(RunState::kFailed).Terminal());
  EXPECT_FALSE(RunState(RunState::kRetryWait).Terminal());
}

TEST(PolicyJson, ScheduleWritesAllKeysAndReliabilityLeavesOutAbsentBlocks) {
  // The fields of Schedule and RetentionPolicy are registered without kOmitEmpty, so false and 0
  // still appear in the text.
  EXPECT_EQ(json::Marshal(json::Encode(Schedule{"0 9 * * *", false, 0})),
            R"({"cron":"0 9 * * *","catchup":false,"jitterSec":0})");
  Reliability r;
  // Only ACPowerOnly is set. The other window fields are dropped as empty, and the unset throttle
  // and verify blocks leave no key at all.
  r.Windows = ResourceWindows{true, {}, false};
  EXPECT_EQ(json::Marshal(json::Encode(r)), R"({"windows":{"acPowerOnly":true}})");
  EXPECT_EQ(json::Marshal(json::Encode(RetentionPolicy{})),
            R"({"latest":0,"hourly":0,"daily":0,"weekly":0,"monthly":0,"yearly":0})");
}

TEST(PolicyJson, ReliabilityRoundTrips) {
  // maxWorkers and windows are absent here; they stay 0 and unset, and are left out again on
  // encoding, so the text comes back unchanged.
  auto r = json::Unmarshal<Reliability>(
      R"({"throttle":{"maxMbps":8,"ioPriority":"low"},"verify":{"afterBackupSample":0.05,"fullVerifyCron":"0 3 * * 0"}})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Throttle);
  EXPECT_EQ(r->Throttle->MaxMbps, 8);
  EXPECT_FALSE(r->Windows);
  EXPECT_EQ(
      json::Marshal(json::Encode(*r)),
      R"({"throttle":{"maxMbps":8,"ioPriority":"low"},"verify":{"afterBackupSample":0.05,"fullVerifyCron":"0 3 * * 0"}})");
}

TEST(ClampSearchLimitTest, BoundsTheLimit) {
  struct Case {
    long long in;
    int want;
  };
  // The low 32 bits of 1LL << 40 are all zero, so narrowing to a 32-bit int before the comparison
  // would turn it into 0 and give 200 instead of 1000.
  static constexpr Case kCases[] = {{0, 200}, {-5, 200},  {5000, 1000},      {1000, 1000},       {1001, 1000},
                                    {1, 1},   {250, 250}, {1LL << 40, 1000}, {-(1LL << 40), 200}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ClampSearchLimit(c.in), c.want);
  }
}

}  // namespace
}  // namespace fh::core
