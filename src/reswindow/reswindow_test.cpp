/*
 * Checks quiet-hour parsing and the order in which Allow applies its checks, using tables of cases
 * that run through the public functions. The range cases reach the parser through Allow and Valid
 * rather than calling ParseRange, so they also fix the exact wording of reasons and errors. Times
 * come from clockAt and configurations with quiet hours mostly from quiet, which leaves the other
 * windows unset.
 */
#include "reswindow/reswindow.h"

#include <gtest/gtest.h>

namespace fh::reswindow {
namespace {

// An hour west of UTC: the minute of the day must be read in the time's own zone.
Time clockAt(int h, int m) {
  // 10:15 here is 11:15 in UTC, so code that read the UTC minute would give different answers in
  // the range cases.
  return Time::FromCivil({2024, 5, 14, h, m, 0}, Zone::Fixed(-3600));
}

core::ResourceWindows quiet(std::vector<std::string> ranges) {
  core::ResourceWindows w;
  w.NotDuringHours = std::move(ranges);
  return w;
}

TEST(QuietHours, RangeHoldsFromStartUpToButExcludingEnd) {
  struct Case {
    const char* range;
    int h;
    int m;
    bool inside;
  };
  // The cases sit on the edges: the start minute is inside, the end minute outside, equal ends
  // hold nothing, and 22:00-06:00 holds both sides of midnight. "9:5" means 09:05, not 09:50.
  const Case cases[] = {
      {"22:00-06:00", 23, 30, true},     {"22:00-06:00", 5, 59, true},   {"22:00-06:00", 6, 0, false},
      {"22:00-06:00", 21, 59, false},    {"22:00-06:00", 22, 0, true},   {"22:00-06:00", 0, 0, true},
      {"09:00-09:00", 9, 0, false},      {"09:00-09:00", 3, 0, false},   {"9:5-10:0", 9, 5, true},
      {"9:5-10:0", 9, 4, false},         {"9:5-10:0", 9, 59, true},      {"9:5-10:0", 10, 0, false},
      {" 12:00 - 13:00 ", 12, 30, true}, {"00:00-23:59", 23, 59, false}, {"12:00-12:01", 12, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.range << " at " << c.h << ":" << c.m);
    // Empty conditions and no other window set leave quiet hours as the only possible ground for
    // refusal.
    auto d = Allow(clockAt(c.h, c.m), quiet({c.range}), {});
    EXPECT_EQ(d.allowed, !c.inside);
    EXPECT_EQ(d.reason, c.inside ? std::string("within quiet hours ") + c.range : "");
  }
}

TEST(QuietHours, ValidNamesTheFirstMalformedEntry) {
  struct Case {
    const char* range;
    const char* want;  // empty: valid
  };
  // The expected text shows which stage refused: a wrong number of "-" pieces quotes just the
  // whole entry, while a bad or out-of-range time also quotes the side at fault. In "22:-06:00"
  // the split leaves "22:" as the start, with no digits after the colon.
  const Case cases[] = {
      {"22:00-06:00", ""},
      {"9:5-10:0", ""},
      {"+9:00-10:00", ""},
      {"09:00-10:00 local", ""},  // text after the minute is ignored
      {"25:00-06:00", R"(notDuringHours "25:00-06:00": time out of range "25:00")"},
      {"22:00-06:60", R"(notDuringHours "22:00-06:60": time out of range "06:60")"},
      {"22:00", R"(notDuringHours "22:00": want HH:MM-HH:MM)"},
      {"22:00-23:00-01:00", R"(notDuringHours "22:00-23:00-01:00": want HH:MM-HH:MM)"},
      {"-1:00-02:00", R"(notDuringHours "-1:00-02:00": want HH:MM-HH:MM)"},
      {"", R"(notDuringHours "": want HH:MM-HH:MM)"},
      {"ab:cd-06:00", R"(notDuringHours "ab:cd-06:00": bad time "ab:cd")"},
      {"22-06", R"(notDuringHours "22-06": bad time "22")"},
      {"22:-06:00", R"(notDuringHours "22:-06:00": bad time "22:")"},
      {"22 :00-06:00", R"(notDuringHours "22 :00-06:00": bad time "22 :00")"},
      {"99999999999999999999:00-01:00",
       R"(notDuringHours "99999999999999999999:00-01:00": bad time "99999999999999999999:00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = Valid(quiet({c.range}));
    if (*c.want == '\0') {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // Stops this test on an unexpected success, before the error below is read.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(QuietHours, ValidStopsAtTheFirstBadEntryAndIgnoresTheOtherFields) {
  // The second and third entries are both malformed, for different reasons, so the message tells
  // which one was reported.
  core::ResourceWindows w = quiet({"01:00-02:00", "bad", "25:00-01:00"});
  w.ACPowerOnly = true;
  w.RequireServerReachable = true;
  auto r = Valid(w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(notDuringHours "bad": want HH:MM-HH:MM)");
  EXPECT_TRUE(Valid({}));
}

TEST(Allow, FirstRefusingCheckDecides) {
  struct Case {
    const char* name;
    core::ResourceWindows w;
    Conditions c;
    Decision want;
  };
  // Two flags and a range covering the test's 10:15 are set together, so the reason returned shows
  // which check came first.
  core::ResourceWindows all{.ACPowerOnly = true, .NotDuringHours = {"10:00-11:00"}, .RequireServerReachable = true};
  const Conditions battery{.OnAC = false, .PowerKnown = true};
  const Conditions unreachable{.OnAC = true, .PowerKnown = true, .ServerReachable = false, .ReachChecked = true};
  // The power and server flags stay unmeasured here, so those checks cannot refuse.
  const Conditions metered{.Metered = true, .MeteredKnown = true};
  const Case cases[] = {
      {"battery wins over an unreachable server and quiet hours",
       all,
       {.OnAC = false, .PowerKnown = true, .ServerReachable = false, .ReachChecked = true},
       {false, "on battery power"}},
      {"an unreadable power state never refuses",
       {.ACPowerOnly = true},
       {.OnAC = false, .PowerKnown = false},
       {true, ""}},
      {"battery without the window set", {}, battery, {true, ""}},
      {"on mains power", {.ACPowerOnly = true}, {.OnAC = true, .PowerKnown = true}, {true, ""}},
      {"unreachable server before quiet hours", all, unreachable, {false, "backup server not reachable"}},
      {"an untested server never refuses", {.RequireServerReachable = true}, {.ReachChecked = false}, {true, ""}},
      {"unreachable without the window set", {}, unreachable, {true, ""}},
      {"quiet hours repeat the entry as configured",
       quiet({"bad", " 10:00 - 10:30 ", "10:00-11:00"}),
       {},
       {false, "within quiet hours  10:00 - 10:30 "}},
      {"malformed entries are skipped", quiet({"25:00-11:00", "10:00"}), {}, {true, ""}},
      {"outside every range", quiet({"11:00-12:00", "09:00-10:15"}), {}, {true, ""}},
      {"a metered connection", {.NotOnMetered = true}, metered, {false, "on a metered network"}},
      {"metered without the window set", {}, metered, {true, ""}},
      {"an unread connection cost never refuses",
       {.NotOnMetered = true},
       {.Metered = true, .MeteredKnown = false},
       {true, ""}},
      {"an unmetered connection", {.NotOnMetered = true}, {.Metered = false, .MeteredKnown = true}, {true, ""}},
      {"quiet hours before a metered connection",
       {.NotDuringHours = {"10:00-11:00"}, .NotOnMetered = true},
       metered,
       {false, "within quiet hours 10:00-11:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 10:15 is minute 615. It lies within 10:00-11:00 but outside 09:00-10:15, whose end minute is
    // excluded. The entry " 10:00 - 10:30 " is repeated untrimmed, hence the two blanks after
    // "hours" in the expected reason.
    Decision d = Allow(clockAt(10, 15), c.w, c.c);
    EXPECT_EQ(d.allowed, c.want.allowed);
    EXPECT_EQ(d.reason, c.want.reason);
  }
}

}  // namespace
}  // namespace fh::reswindow
