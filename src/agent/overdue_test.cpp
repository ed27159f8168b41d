/*
 * Checks the allowed gap for hourly, daily and weekly schedules, a configured value and an
 * impossible date, then walks one source through falling behind, catching up and falling behind
 * again.
 */
#include "agent/overdue.h"

#include <gtest/gtest.h>

namespace fh::agent {
namespace {

TEST(OverdueAfter, IsTwiceTheSchedulePeriodUnlessConfigured) {
  struct Case {
    const char* name;
    const char* cron;
    Duration configured;
    Duration want;
  };
  const Case kCases[] = {
      {"hourly", "0 * * * *", Duration(0), 2h},
      {"daily", "30 9 * * *", Duration(0), 48h},
      {"weekly", "0 3 * * 0", Duration(0), 14 * 24h},
      {"setting wins", "0 * * * *", 6h, 6h},
  };
  // A fixed minute between occurrences: the hourly case finds 17:00 and 18:00, and doubles that
  // hour to 2h.
  const Time now = Time::FromCivil({2024, 5, 10, 16, 58, 0}, Zone::Utc());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = OverdueAfter(core::Schedule{c.cron, false, 0}, now, c.configured);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.want);
  }
  // 30 February is well-formed cron that matches no date, so the failure comes from the search,
  // not the parser.
  auto never = OverdueAfter(core::Schedule{"0 0 30 2 *", false, 0}, now, Duration(0));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "schedule \"0 0 30 2 *\" never occurs");
}

TEST(OverdueSet, AnswersTrueOnlyWhenASourceBecomesOverdue) {
  OverdueSet s;
  EXPECT_FALSE(s.Mark("a", false));
  EXPECT_TRUE(s.Mark("a", true));
  EXPECT_FALSE(s.Mark("a", true)) << "still overdue: no second alert";
  EXPECT_TRUE(s.Contains("a"));
  EXPECT_FALSE(s.Mark("a", false));
  EXPECT_FALSE(s.Contains("a"));
  EXPECT_TRUE(s.Mark("a", true)) << "overdue again after catching up";
  // An empty map keeps nothing, so even an overdue source goes.
  s.Retain({});
  EXPECT_FALSE(s.Contains("a"));
}

}  // namespace
}  // namespace fh::agent
