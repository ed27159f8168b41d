/*
 * Checks three parts of the engine: how search queries and patterns match paths, which snapshots a
 * source identity owns, and how background works deliver their results. The matching and ownership
 * tests run tables of named cases, where the name shows up in a failure. The launch tests read the
 * two channels of each work, one for progress and one for the result, and pin down the order in
 * which they close and what Join waits for.
 */
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"

namespace fh::engine {
namespace {

// Goes through the whole query path: trimming, lower case, slashes, then the choice between plain
// word and pattern. "Docs\Report" becomes "docs/report" and is found in "work/docs/report.docx",
// while "*[1].txt" has its brackets escaped and so needs them in the name.
TEST(MatcherTest, MatchesQueriesAsDocumented) {
  struct Case {
    const char* name;
    const char* query;
    const char* path;
    bool want;
  };
  static constexpr Case kCases[] = {
      {"one character after trimming matches nothing", "  a ", "a", false},
      {"empty query matches nothing", "", "x", false},
      {"plain word in last element, any case", "ab", "Cab.txt", true},
      {"plain word in a folder name", "ab", "folder/ABC", true},
      {"plain word only in a parent does not match", "ab", "abc/file.txt", false},
      {"backslashes become slashes, substring of whole path", "Docs\\Report", "Work/Docs/Report.docx", true},
      {"path word must appear in the whole path", "docs/report", "Work/Docs/Other.docx", false},
      {"star pattern on the last element", "*.PDF", "a/b/file.pdf", true},
      {"star pattern must match to the end", "*.PDF", "a/b/file.pdfx", false},
      {"brackets without wildcards are a plain word", "report[1].txt", "x/Report[1].txt", true},
      {"brackets in a pattern match themselves", "*[1].txt", "x[1].txt", true},
      {"brackets in a pattern are not a class", "*[1].txt", "x1.txt", false},
      {"question mark is one character", "a?c", "dir/abc", true},
      {"question mark is exactly one character", "a?c", "dir/abbc", false},
      {"pattern with a slash matches nothing", "docs/*.txt", "docs/a.txt", false},
      {"pattern is not matched against parents", "doc*", "docs/a.txt", false},
      {"trailing slash of a folder path is ignored", "*ocs", "work/docs/", true},
      {"surrounding white space is removed", "  *.txt\t", "a.txt", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Matcher(c.query)(c.path), c.want) << c.query << " vs " << c.path;
  }
}

// Calls MatchPattern directly, because Matcher turns backslashes into slashes and no escape
// written in a query would get through. In "*a*b*c" against "xxaybzzc" the stars end up taking
// "xx", "y" and "zz".
TEST(MatcherTest, PatternRulesHoldForEscapesAndSlashes) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* text;
    bool want;
  };
  static constexpr Case kCases[] = {
      {"escaped star is literal", "a\\*", "a*", true},
      {"escaped star does not match others", "a\\*", "ab", false},
      {"trailing lone backslash is malformed", "a\\", "a\\", false},
      {"star does not cross a slash", "a*b", "a/b", false},
      {"question mark does not match a slash", "a?b", "a/b", false},
      {"several stars backtrack", "*a*b*c", "xxaybzzc", true},
      {"star matches empty", "*", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchPattern(c.pattern, c.text), c.want);
  }
}

// The cases fix the precedence: a client tag equal to the source id is enough by itself; otherwise
// the client must match, and the name decides only when the snapshot carries no source id.
TEST(SourceIdentityTest, OwnsSnapshotsOfItsSource) {
  const SourceIdentity id{.ClientID = "pc-1", .SourceID = "src-9", .SourceName = "Documents"};
  struct Case {
    const char* name;
    core::Snapshot snap;
    bool want;
  };
  const Case cases[] = {
      {"client tag holding the source id, whatever else",
       {.ClientID = "src-9", .SourceName = "Other", .SourceID = "zzz"},
       true},
      {"right client and source id", {.ClientID = "pc-1", .SourceName = "Renamed", .SourceID = "src-9"}, true},
      {"right client, other source id", {.ClientID = "pc-1", .SourceName = "Documents", .SourceID = "src-1"}, false},
      {"right client, no source id, same name", {.ClientID = "pc-1", .SourceName = "Documents"}, true},
      {"right client, no source id, other name", {.ClientID = "pc-1", .SourceName = "Pictures"}, false},
      {"other client", {.ClientID = "pc-2", .SourceName = "Documents", .SourceID = "src-9"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(id.Owns(c.snap), c.want);
  }
  // Both client ids are empty and the names agree, so a plain comparison of fields would wrongly
  // say yes.
  EXPECT_FALSE(SourceIdentity{.SourceName = "Documents"}.Owns({.SourceName = "Documents"}))
      << "an identity without client or source id owns nothing";
}

TEST(LaunchTest, ResultArrivesAlthoughProgressIsNeverRead) {
  Workers workers;
  auto s = workers.Launch([](const auto& emit) {
    // Nobody reads progress while these 100 are sent, so an emit that waited for room would keep
    // the work from returning and the Recv below would hang.
    for (int i = 0; i < 100; ++i) emit(Progress{.Phase = core::RunState::kRunning, .FilesDone = i});
    return Outcome{.SnapshotID = "k1"};
  });
  auto ctx = Context::Background();
  auto r = s.Result->Recv(ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->SnapshotID, "k1");
  // A second Recv comes back empty because the channel is closed; on an open one it would wait.
  EXPECT_FALSE(s.Result->Recv(ctx).has_value()) << "exactly one result";
  // Progress kept only what fit (2) and was closed after the result channel.
  int n = 0;
  while (s.Progress->Recv(ctx)) ++n;
  // An upper bound only, since the test leaves open how many of the 100 updates were kept.
  EXPECT_LE(n, 2);
  EXPECT_TRUE(s.Progress->Closed());
}

// A reader may drain progress first and then fetch the result without waiting. The failed outcome
// also shows that the error and its class arrive unchanged.
TEST(LaunchTest, ResultChannelClosesBeforeProgress) {
  Workers workers;
  auto s = workers.Launch([](const auto& emit) {
    emit(Progress{.Phase = core::RunState::kRunning});
    return Outcome{.Err = Errorf("boom"), .ErrClass = core::ErrorClass::kTransient};
  });
  auto ctx = Context::Background();
  // Reading progress to its end guarantees that the result is already there.
  while (s.Progress->Recv(ctx)) {
  }
  // Closed while its one value is still unread; TryRecv must deliver that value all the same.
  EXPECT_TRUE(s.Result->Closed());
  auto r = s.Result->TryRecv();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->Err.has_value());
  EXPECT_EQ(r->Err->message(), "boom");
  EXPECT_EQ(r->ErrClass, core::ErrorClass::kTransient);
}

// Join returns only once every launched work, held until the test lets them all go, has
// returned and delivered its result.
TEST(LaunchTest, JoinWaitsForEveryLaunchedWork) {
  Workers workers;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  // id is copied into the work because the parameter is gone once held returns; the mutex,
  // condition and flag are locals of the test and outlive the works through Join.
  auto held = [&](std::string id) {
    return [&, id](const auto&) {
      std::unique_lock lock(mu);
      // The predicate covers a work that gets here only after go was set and the notification has
      // passed.
      cv.wait(lock, [&] { return go; });
      return Outcome{.SnapshotID = id};
    };
  };
  std::vector<Streams> all;
  for (const char* id : {"k1", "k2", "k3"}) all.push_back(workers.Launch(held(id)));
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  workers.Join();
  std::vector<std::string> got;
  // TryRecv does not wait, so a result missing here means that Join returned too early. The order
  // k1, k2, k3 is that of launching, whichever work finished first.
  for (auto& s : all) {
    EXPECT_TRUE(s.Result->Closed());
    EXPECT_TRUE(s.Progress->Closed());
    auto r = s.Result->TryRecv();
    ASSERT_TRUE(r.has_value());
    got.push_back(r->SnapshotID);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"k1", "k2", "k3"}));
  // Works launched after a Join are owned and joined the same way.
  auto late = workers.Launch([](const auto&) { return Outcome{.SnapshotID = "k4"}; });
  workers.Join();
  auto r = late.Result->TryRecv();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->SnapshotID, "k4");
}

}  // namespace
}  // namespace fh::engine
