/*
 * Checks times and durations through the public functions: unset times, overflowing fields,
 * weekdays, and text in both directions. Most expectations are literal strings, so a change in
 * Go-style output shows up as a text difference.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace fh {
namespace {

TEST(Time, ZeroTimeIsNotSetAndSortsFirst) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  // Both sides hold a count of 0, so these two checks pass only because the comparison looks at
  // the zero flag first.
  EXPECT_LT(zero, Time::FromUnix(0));
  EXPECT_NE(zero, Time::FromUnix(0));
}

TEST(Time, CivilFieldsOverflowIntoTheNextUnit) {
  struct Case {
    const char* name;
    Civil in;
    const char* want;
  };
  // Fields left out keep Civil's defaults, so the first two rows mean midnight.
  const Case cases[] = {
      {"month 13", {2023, 13, 1}, "2024-01-01T00:00:00Z"},
      {"day 0 is the last of the previous month", {2024, 3, 0}, "2024-02-29T00:00:00Z"},
      {"hour 24", {2024, 12, 31, 24}, "2025-01-01T00:00:00Z"},
      {"minute 60", {2024, 1, 1, 10, 60}, "2024-01-01T11:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339(Time::FromCivil(c.in, Zone::Utc())), c.want);
  }
}

TEST(Time, ZeroTimeIsWrittenAsGoWritesIt) {
  EXPECT_EQ(FormatRFC3339(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(0)), "1970-01-01T00:00:00Z");
}

TEST(Time, WeekdayOfKnownDates) {
  EXPECT_EQ(Time::FromCivil({2024, 1, 5}, Zone::Utc()).civil().weekday, 5);  // a Friday
  EXPECT_EQ(Time::FromCivil({1970, 1, 1}, Zone::Utc()).civil().weekday, 4);
  // This is day -4, and -4 + 4 gives 0, Sunday; it covers the weekday sum before the epoch.
  EXPECT_EQ(Time::FromCivil({1969, 12, 28}, Zone::Utc()).civil().weekday, 0);
}

TEST(Time, RFC3339ZeroTimeAndYearsOutsideTheRangeParseWithoutOverflow) {
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_TRUE(zero->IsZero());
  struct Case {
    const char* in;
  };
  // The first entry is one second away from the unset time, which shows that only the exact zero
  // text escapes the year check.
  static constexpr Case kCases[] = {{"0001-01-01T00:00:01Z"}, {"0500-06-01T00:00:00Z"}, {"9999-12-31T23:59:59Z"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t);
    // Matching the message proves that the year was refused and not the syntax.
    EXPECT_NE(t.error().message().find("year out of range"), std::string::npos);
  }
}

TEST(Time, RFC3339RoundTripsWithAndWithoutFraction) {
  struct Case {
    const char* in;
    const char* nano;  // FormatRFC3339Nano of the parsed time
    const char* plain;
  };
  // The rows cover a fraction with trailing zeros to drop, one whose leading zeros must stay, and
  // a negative offset with half an hour.
  const Case cases[] = {
      {"2024-01-31T23:59:59Z", "2024-01-31T23:59:59Z", "2024-01-31T23:59:59Z"},
      {"2024-01-31T23:59:59.120000000Z", "2024-01-31T23:59:59.12Z", "2024-01-31T23:59:59Z"},
      {"2024-06-01T08:00:00.000000001+02:00", "2024-06-01T08:00:00.000000001+02:00", "2024-06-01T08:00:00+02:00"},
      {"2024-06-01T08:00:00-05:30", "2024-06-01T08:00:00-05:30", "2024-06-01T08:00:00-05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.nano);
    EXPECT_EQ(FormatRFC3339(*t), c.plain);
  }
  // Two spellings of one instant must give the same count.
  EXPECT_EQ(ParseRFC3339("2024-06-01T08:00:00+02:00")->UnixNanos(), ParseRFC3339("2024-06-01T06:00:00Z")->UnixNanos());
}

TEST(Time, RFC3339RejectsMalformedText) {
  // The entries after the empty one each break one rule: no time, no offset, 30 February, a space
  // for the T, a dot without digits, hour 25, and an offset without its colon.
  for (const char* bad : {"", "2024-01-31", "2024-01-31T23:59:59", "2024-02-30T00:00:00Z", "2024-01-31 23:59:59Z",
                          "2024-01-31T23:59:59.Z", "2024-01-31T25:00:00Z", "2024-01-31T23:59:59+0200"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad));
  }
}

TEST(Duration, FormatsAsGoDoes) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Zero minutes and seconds are still written after a larger unit, and hours are not folded into
  // days.
  const Case cases[] = {
      {0s, "0s"},
      {5min, "5m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {Duration(1500), "1.5\xC2\xB5s"},
      {Duration(12), "12ns"},
      {-90s, "-1m30s"},
      {48h, "48h0m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(Duration, ParsesGoText) {
  struct Case {
    const char* in;
    Duration want;
  };
  const Case cases[] = {
      {"5m0s", 5min}, {"1h2m3s", 1h + 2min + 3s}, {"1.5m", 90s},  {"300ms", 300ms}, {"-1h", -1h},
      {"0", 0s},      {"2us", Duration(2000)},    {".5s", 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.want);
  }
  // A bare "5" lacks a unit, although "0" passes above, and "." has no digit at all.
  for (const char* bad : {"", "5", "m", "5x", "1h-2m", "."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad));
  }
}

}  // namespace
}  // namespace fh
