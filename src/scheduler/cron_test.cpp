/*
 * Drives the cron parser and the search for the next run through tables of expressions and
 * expected results. Two layers are tested: parseField and parseCron on their own, for the values
 * and flags they produce, and NextAfter, which takes a schedule and a start time and yields either
 * a parse error or a result with a found flag. Helpers build times in one fixed zone and turn a
 * field's set into a list that can be compared. The cases share no state, so a row can be added or
 * moved freely.
 */
#include "scheduler/cron.h"

#include <gtest/gtest.h>

#include <vector>

namespace fh::scheduler {
namespace {

// Two hours east of UTC, so a result read in UTC instead of the caller's zone shows.
const Zone kZone = Zone::Fixed(2 * 3600);

// The zone is attached to the civil time, so NextAfter receives it with the start time; seconds
// default to zero because cron times fall on whole minutes.
Time at(int y, int mo, int d, int h, int mi, int s = 0) {
  return Time::FromCivil({y, mo, d, h, mi, s}, kZone);
}

// Walks the set upwards, so the list comes out ascending whatever order the expression used:
// "20-23,0-2" reads as 0, 1, 2, 20, 21, 22, 23.
std::vector<int> members(const FieldSet& set) {
  std::vector<int> out;
  for (size_t v = 0; v < set.size(); ++v) {
    if (set.test(v)) out.push_back(static_cast<int>(v));
  }
  return out;
}

TEST(Cron, NextFindsTheFirstMatchingMinuteStrictlyAfter) {
  struct Case {
    const char* name;
    const char* expr;
    Time after;
    Time want;
  };
  // 5 January 2024 is a Friday, so the weekday rows lead to Monday the 8th or Sunday the 7th. When
  // both day fields are restricted a day needs to match just one of them: "0 0 13 * 5" from
  // Saturday 5 October stops at Friday the 11th, and from there at Sunday the 13th, which is no
  // Friday.
  const Case cases[] = {
      {"mid-minute goes to the next minute", "* * * * *", at(2024, 1, 5, 10, 0, 30), at(2024, 1, 5, 10, 1)},
      {"a whole minute is never its own next", "* * * * *", at(2024, 1, 5, 10, 0), at(2024, 1, 5, 10, 1)},
      {"sub-second remainder is dropped", "* * * * *", at(2024, 1, 5, 10, 0, 59).Add(999ms), at(2024, 1, 5, 10, 1)},
      {"weekday job after Friday 09:00 waits for Monday", "0 9 * * 1-5", at(2024, 1, 5, 9, 30), at(2024, 1, 8, 9, 0)},
      {"weekday job before 09:00 fires the same day", "0 9 * * 1-5", at(2024, 1, 5, 8, 59), at(2024, 1, 5, 9, 0)},
      // October 2024: the 11th and 18th are Fridays, the 13th is a Sunday.
      {"both day fields: a Friday matches", "0 0 13 * 5", at(2024, 10, 5, 12, 0), at(2024, 10, 11, 0, 0)},
      {"both day fields: the 13th matches", "0 0 13 * 5", at(2024, 10, 11, 12, 0), at(2024, 10, 13, 0, 0)},
      {"day of month alone", "0 0 13 * *", at(2024, 10, 5, 12, 0), at(2024, 10, 13, 0, 0)},
      {"weekday alone", "0 0 * * 5", at(2024, 10, 12, 12, 0), at(2024, 10, 18, 0, 0)},
      {"a stepped star is restricted, so either day field may match", "0 0 */1 * 5", at(2024, 10, 12, 12, 0),
       at(2024, 10, 13, 0, 0)},
      {"every quarter hour from the hour", "*/15 * * * *", at(2024, 1, 5, 10, 0), at(2024, 1, 5, 10, 15)},
      {"every quarter hour wraps into the next hour", "*/15 * * * *", at(2024, 1, 5, 10, 45), at(2024, 1, 5, 11, 0)},
      {"a number with a step is that number alone", "5/15 * * * *", at(2024, 1, 5, 10, 5), at(2024, 1, 5, 11, 5)},
      {"weekday 7 is Sunday", "0 0 * * 7", at(2024, 1, 5, 0, 0), at(2024, 1, 7, 0, 0)},
      {"weekday 0 is Sunday", "0 0 * * 0", at(2024, 1, 5, 0, 0), at(2024, 1, 7, 0, 0)},
      {"5-7 holds Sunday", "0 0 * * 5-7", at(2024, 1, 6, 12, 0), at(2024, 1, 7, 0, 0)},
      {"5-7 skips Monday to Thursday", "0 0 * * 5-7", at(2024, 1, 7, 12, 0), at(2024, 1, 12, 0, 0)},
      {"a month without the day is skipped", "30 23 31 * *", at(2024, 4, 1, 0, 0), at(2024, 5, 31, 23, 30)},
      {"into the next year", "0 0 1 1 *", at(2024, 6, 15, 8, 0), at(2025, 1, 1, 0, 0)},
      {"29 February four years on", "0 0 29 2 *", at(2024, 3, 1, 0, 0), at(2028, 2, 29, 0, 0)},
      {"hours and minutes from lists", "10,40 6,18 * * *", at(2024, 1, 5, 6, 40), at(2024, 1, 5, 18, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = NextAfter({.Cron = c.expr}, c.after);
    // The assertions come before the reads of next, since a failed parse has no result to look at.
    // A fatal failure also leaves the loop, so later rows do not run.
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_TRUE(next->found);
    EXPECT_EQ(next->at, c.want) << FormatRFC3339(next->at) << " want " << FormatRFC3339(c.want);
    // The zone has its own check, so a result for the right instant but carrying another zone
    // cannot slip through.
    EXPECT_EQ(next->at.zone(), kZone);
  }
}

TEST(Cron, NextFindsNothingForDaysThatNeverComeWithoutError) {
  // April has no 31st, February no 30th, and the five months of the last expression all end before
  // the 31st. The search must therefore give up by itself instead of running on.
  for (const char* expr : {"0 0 31 4 *", "0 0 30 2 *", "0 0 31 2,4,6,9,11 *"}) {
    SCOPED_TRACE(expr);
    auto next = NextAfter({.Cron = expr}, at(2024, 1, 1, 0, 0));
    ASSERT_TRUE(next) << next.error().message();
    // An expression that parses but never matches is reported through found, with the zero time
    // beside it; an error is kept for text that does not parse.
    EXPECT_FALSE(next->found);
    EXPECT_TRUE(next->at.IsZero());
  }
}

TEST(Cron, ParseErrorsNameTheFieldAndThePart) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // The messages quote the smallest part at fault: "1,5,61" is reported as "61". Values are
  // checked as the range is stepped through, not at its end: "0-70/20" visits 0, 20, 40 and then
  // fails on 60, so the message names 60 and not 70.
  const Case cases[] = {
      {"* * * *", R"(cron: expected 5 fields, got 4 in "* * * *")"},
      {"", R"(cron: expected 5 fields, got 0 in "")"},
      {"0 0 * * * *", R"(cron: expected 5 fields, got 6 in "0 0 * * * *")"},
      {"@daily", R"(cron: expected 5 fields, got 1 in "@daily")"},
      {"60 * * * *", R"(cron minute: value 60 out of range [0,59] in "60")"},
      {"50-10 * * * *", R"(cron minute: range start > end in "50-10")"},
      {"0-70/20 * * * *", R"(cron minute: value 60 out of range [0,59] in "0-70/20")"},
      {"1,5,61 * * * *", R"(cron minute: value 61 out of range [0,59] in "61")"},
      {"*/0 * * * *", R"(cron minute: invalid step in "*/0")"},
      {"*/-5 * * * *", R"(cron minute: invalid step in "*/-5")"},
      {"*/x * * * *", R"(cron minute: invalid step in "*/x")"},
      {"10-20/5/2 * * * *", R"(cron minute: invalid step in "10-20/5/2")"},
      {"5- * * * *", R"(cron minute: invalid range "5-")"},
      {"-5 * * * *", R"(cron minute: invalid range "-5")"},
      {"1,,2 * * * *", R"(cron minute: invalid value "")"},
      {"1-+-5 * * * *", R"(cron minute: invalid range "1-+-5")"},
      {"\"5\" * * * *", R"(cron minute: invalid value "\"5\"")"},
      {"0 24 * * *", R"(cron hour: value 24 out of range [0,23] in "24")"},
      {"0 0 0 * *", R"(cron day-of-month: value 0 out of range [1,31] in "0")"},
      {"0 0 L * *", R"(cron day-of-month: invalid value "L")"},
      {"0 0 ? * *", R"(cron day-of-month: invalid value "?")"},
      {"0 0 15W * *", R"(cron day-of-month: invalid value "15W")"},
      {"0 0 * 13 *", R"(cron month: value 13 out of range [1,12] in "13")"},
      {"0 0 * JAN *", R"(cron month: invalid value "JAN")"},
      {"0 0 * * 8", R"(cron day-of-week: value 8 out of range [0,7] in "8")"},
      {"0 0 * * MON", R"(cron day-of-week: invalid value "MON")"},
      {"0 0 * * 5#3", R"(cron day-of-week: invalid value "5#3")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto sc = parseCron(c.expr);
    ASSERT_FALSE(sc);
    EXPECT_EQ(sc.error().message(), c.want);
    // The start time plays no part here, because the expression is parsed before any search
    // begins.
    auto next = NextAfter({.Cron = c.expr}, at(2024, 1, 1, 0, 0));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), c.want) << "NextAfter returns the parse error unwrapped";
  }
}

TEST(Cron, FieldsExpandToTheirAllowedValues) {
  struct Case {
    const char* field;
    int lo;
    int hi;
    std::vector<int> want;
  };
  // A step counts from the start of its range and stops at the end: "1-10/3" gives 1, 4, 7, 10, as
  // 13 would pass 10. Repeated values collapse, so "3,1,3" holds two members.
  const Case cases[] = {
      {"*/15", 0, 59, {0, 15, 30, 45}},
      {"5/15", 0, 59, {5}},
      {"*", 1, 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"1-10/3", 1, 31, {1, 4, 7, 10}},
      {"3,1,3", 0, 59, {1, 3}},
      {"+5", 0, 59, {5}},
      {"0-59/9223372036854775807", 0, 59, {0}},  // a huge step ends the range without overflow
      {"20-23,0-2", 0, 23, {0, 1, 2, 20, 21, 22, 23}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // The bounds come from the caller, which is why "*" with 1 and 12 expands to the months
    // without a zero.
    auto set = parseField(c.field, c.lo, c.hi);
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(members(*set), c.want);
  }
}

TEST(Cron, DayFieldsAreRestrictedUnlessALoneStarAndSundayIsStoredAsZero) {
  struct Case {
    const char* expr;
    bool dom;
    bool dow;
    std::vector<int> weekdays;
  };
  const Case cases[] = {
      {"0 0 * * *", false, false, {0, 1, 2, 3, 4, 5, 6}},
      {"0 0 */1 * *", true, false, {0, 1, 2, 3, 4, 5, 6}},
      {"0 0 * * */1", false, true, {0, 1, 2, 3, 4, 5, 6}},
      {"0 0 1 * 7", true, true, {0}},
      {"0 0 * * 0,7", false, true, {0}},
      {"0 0 * * 5-7", false, true, {0, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto sc = parseCron(c.expr);
    ASSERT_TRUE(sc) << sc.error().message();
    EXPECT_EQ(sc->domRestricted, c.dom);
    EXPECT_EQ(sc->dowRestricted, c.dow);
    EXPECT_EQ(members(sc->dow), c.weekdays);
  }
}

TEST(Cron, WhiteSpaceAroundAndBetweenFieldsIsIgnored) {
  // Tabs, runs of blanks and a final newline all separate or surround fields without adding empty
  // ones; an extra field would fail the count of five.
  auto next = NextAfter({.Cron = "  0\t 9  * *   *\n"}, at(2024, 1, 5, 8, 0));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->at, at(2024, 1, 5, 9, 0));
}

}  // namespace
}  // namespace fh::scheduler
