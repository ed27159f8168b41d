// Next-time search across daylight-saving changes of the local zone (TZ set per test).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "scheduler/cron.h"

namespace fh::scheduler {
namespace {

class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // US Eastern rules written out, so the test needs no time-zone database.
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, NextFollowsTheLocalClockAcrossDaylightSavingChanges) {
  struct Case {
    const char* name;
    const char* expr;
    const char* after;  // RFC 3339 with the offset in force
    const char* want;
  };
  const Case cases[] = {
      // 3 November 2024: clocks fall back from 02:00 EDT to 01:00 EST, so 01:xx happens twice.
      {"an hour after the repeated hour", "0 3 * * *", "2024-11-03T00:30:00-04:00", "2024-11-03T03:00:00-05:00"},
      {"the first of the repeated minutes", "30 1 * * *", "2024-11-03T00:00:00-04:00", "2024-11-03T01:30:00-04:00"},
      {"every hour counts the repeated one", "0 * * * *", "2024-11-03T01:30:00-04:00", "2024-11-03T01:00:00-05:00"},
      // 10 March 2024: clocks spring from 02:00 EST to 03:00 EDT, so 02:xx never happens.
      {"a skipped minute moves to the next day", "30 2 * * *", "2024-03-10T00:00:00-05:00",
       "2024-03-11T02:30:00-04:00"},
      {"the hour after the gap", "0 3 * * *", "2024-03-10T01:30:00-05:00", "2024-03-10T03:00:00-04:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Time after = ParseRFC3339(c.after)->Local();
    auto next = NextAfter({.Cron = c.expr}, after);
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_TRUE(next->found);
    EXPECT_EQ(next->at, *ParseRFC3339(c.want)) << FormatRFC3339(next->at);
  }
}

}  // namespace
}  // namespace fh::scheduler
