// What every engine session promises through its ports, checked against the Kopia session
// (over the recording stand-in for Kopia) and against the in-memory fake.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/files.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/fake/fake.h"
#include "engine/kopia/kopia.h"
#include "testing/drain.h"
#include "testing/temp_dir.h"

namespace fh::engine {
namespace {

using nlohmann::json;

// All test times fall in May 2024 UTC, so the day and hour arguments alone decide which snapshot
// is newer.
Time at(int day, int hour) {
  return Time::FromCivil({2024, 5, day, hour, 0, 0}, Zone::Utc());
}

core::DirEntry file(std::string path, int64_t size) {
  return core::DirEntry{.Path = std::move(path), .Size = size};
}
core::DirEntry folder(std::string path) {
  return core::DirEntry{.Path = std::move(path), .IsDir = true};
}

// The repository every world starts with: two machines, two sources, stored oldest first.
std::vector<fake::StoredSnapshot> repository() {
  // Four entries have "report" in their last element, in different letter case and at different
  // depths. "Old" is the last element of one entry and only a parent folder in another, which lets
  // the search test tell a match on the name from a match on the path.
  const std::vector<core::DirEntry> tree{
      folder("Documents"),      file("Documents/Report 2023.odt", 120), file("Documents/report-draft.txt", 7),
      folder("Documents/Old"),  file("Documents/Old/reports.zip", 900), file("notes.md", 3),
      file("Photos-report", 1),
  };
  // The times run day 1, day 3, day 2, so neither this order nor its reverse is newest first, and
  // a listing that skips sorting fails the test. The third snapshot has no source identifier and
  // no entries, to cover both empty cases.
  return {
      {{"a1", "pc-1", "Docs", "src-docs", at(1, 10), 1030, 4}, tree},
      {{"b1", "pc-2", "Docs", "src-docs", at(3, 10), 10, 1}, {file("x.txt", 10)}},
      {{"c1", "pc-1", "Pics", "", at(2, 10), 0, 0}, {}},
  };
}

// The listing line Kopia prints for one entry; the name starts after the padded object ID.
std::string lsLine(const core::DirEntry& e, std::string_view name) {
  // A folder is marked twice, by its mode string and by the slash after its name. Names such as
  // "Report 2023.odt" contain a space, so a reader of the line cannot take the last
  // blank-separated word as the name.
  return fmt::format("{} {:>12} 2024-05-01 10:00:00 UTC {:<34} {}{}\n", e.IsDir ? "drwxr-xr-x" : "-rw-r--r--", e.Size,
                     "Ixxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", name, e.IsDir ? "/" : "");
}

// "Documents/Old/reports.zip" gives "Documents/Old", and a path without a slash gives the empty
// string, which Store uses as the key of the root folder.
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A Kopia session over the recording stand-in, with a folder repository in a temporary folder.
// Each verb writes the rules the stand-in answers Kopia's commands with.
class KopiaWorld {
 public:
  KopiaWorld() {
    std::filesystem::create_directories(dir_ / "data");
    dir_.Write("repo/kopia.repository.f", std::string(100, 'r'));
    // The rule is on disk as soon as on() returns, so it has to come before Connect, which needs
    // the answer.
    on({"repository", "connect"}, {{"touchConfig", true}});
    auto s = eng_->Connect(Context::Background(), "pass", {});
    // ASSERT_TRUE returns from the function and cannot be used in a constructor, so the failure is
    // recorded here and the result is read only when there is one.
    EXPECT_TRUE(s.has_value()) << s.error().message();
    if (s) session = *s;
  }

  std::shared_ptr<Session> session;

  std::string Folder(std::string_view name) const { return PathToUtf8(dir_ / name); }

  // Turns each stored snapshot into the answers for one manifest, one listing per folder and one
  // recursive listing, then adds a single snapshot list for them all. A second call would queue
  // further answers behind the first ones for the same commands instead of replacing them.
  void Store(const std::vector<fake::StoredSnapshot>& snaps) {
    json list = json::array();
    for (const auto& s : snaps) {
      const auto& snap = s.Snapshot;
      json tags{{"tag:fh-client", snap.ClientID}, {"tag:fh-source", snap.SourceName}};
      // An empty source identifier leaves the tag out altogether, so the session has to turn a
      // missing tag back into an empty string for the record to compare equal.
      if (!snap.SourceID.empty()) tags["tag:fh-source-id"] = snap.SourceID;
      json body{
          {"id", snap.ID},
          {"startTime", FormatRFC3339Nano(snap.CreatedAt.Utc())},
          {"rootEntry", {{"obj", "k" + snap.ID}, {"summ", {{"size", snap.SizeBytes}, {"files", snap.FileCount}}}}},
          {"tags", tags}};
      // The list takes a copy of the body here, so the edits below change only the manifest
      // answer, where the ID and the tags stand in the header lines and not in the JSON.
      list.push_back(body);
      std::string manifest = fmt::format("// id: {}\n// label type:snapshot\n", snap.ID);
      for (auto& [k, v] : tags.items()) manifest += fmt::format("// label {}:{}\n", k, v.get<std::string>());
      body["id"] = "";
      body.erase("tags");
      on({"manifest", "show", snap.ID}, {{"stdout", manifest + body.dump(2)}});

      // The root is there from the start, so a snapshot without entries still gets a rule that
      // answers its root listing with empty text.
      std::map<std::string, std::string> folders{{"", ""}};
      std::string all;
      for (const auto& e : s.Entries) {
        std::string parent = parentOf(e.Path);
        // A folder listing names entries relative to that folder. For "Documents/Old/reports.zip"
        // the parent has 13 characters, so the name starts at 14, after the slash, and reads
        // "reports.zip".
        folders[parent] += lsLine(e, e.Path.substr(parent.empty() ? 0 : parent.size() + 1));
        // The recursive listing keeps the whole path from the snapshot's root.
        all += lsLine(e, e.Path);
      }
      for (const auto& [f, text] : folders) {
        on({"ls", "-l", "--no-error-summary", f.empty() ? snap.ID : snap.ID + "/" + f}, {{"stdout", text}});
      }
      on({"ls", "-l", "-r", "--no-error-summary", snap.ID}, {{"stdout", all}});
    }
    // The snapshots go out unfiltered and in the order they were stored, so this answer does not
    // already have the newest-first order that the tests expect.
    on({"snapshot", "list"}, {{"stdout", list.dump()}});
  }

  void BackupSucceeds(const std::string& id) {
    on({"snapshot", "create"},
       {{"stdout", json{{"id", id},
                        {"startTime", "2024-05-04T10:00:00Z"},
                        {"rootEntry", {{"obj", "k" + id}, {"summ", {{"size", 10}, {"files", 1}}}}}}
                       .dump()}});
  }
  void BackupFindsTheDiskFull() {
    // The only signs of the cause are the error text and the exit status; the capacity class that
    // the test expects has to be worked out from them.
    on({"snapshot", "create"}, {{"stderr", "ERROR no space left on device\n"}, {"exit", 1}});
  }
  // The backup reports progress and then runs until it is stopped.
  void BackupRunsUntilStopped() {
    // The progress line ends in a carriage return with no newline, so it must be read without
    // waiting for a full line. Its 1 MB hashed is what gives the cancellation test a byte count
    // above zero.
    on({"snapshot", "create"},
       {{"stderr", " | 1 hashing, 1 hashed (1 MB), 0 cached (0 B), uploaded 0 B, estimating...\r"}, {"hang", true}});
  }

 private:
  // A second answer for the same command is its answer the next time, as a script.
  void on(std::vector<std::string> args, json response) {
    // Rules are matched on the whole argument list. BackupSucceeds followed by
    // BackupFindsTheDiskFull therefore gives one "snapshot create" rule with two responses in that
    // order.
    auto same = std::find_if(rules_.begin(), rules_.end(), [&](const json& r) { return r["args"] == args; });
    if (same != rules_.end()) {
      (*same)["responses"].push_back(std::move(response));
    } else {
      rules_.push_back({{"args", std::move(args)}, {"responses", json::array({std::move(response)})}});
    }
    // The whole file is rewritten on each call. The temporary stream closes at the end of this
    // statement, so the rules are complete on disk before the caller starts a command.
    std::ofstream(dir_ / "fake-kopia.json") << json{{"rules", rules_}}.dump();
  }

  // This must stay declared before eng_, whose initializer reads its path. Both, and rules_, are
  // ready before the constructor body calls on() and Connect.
  testing::TempDir dir_;
  std::shared_ptr<kopia::Engine> eng_ = kopia::Engine::New(FH_FAKE_KOPIA, PathToUtf8(dir_.path()), "");
  json rules_ = json::array();
};

// The in-memory fake, told the same stories.
class FakeWorld {
 public:
  // Both pointers share one object: this one gives the world access to Store and Script, while
  // session shows the tests only the interface. It must stay declared first because session is
  // initialized from it.
  std::shared_ptr<fake::Session> fake = std::make_shared<fake::Session>();
  std::shared_ptr<Session> session = fake;

  std::string Folder(std::string_view name) const { return PathToUtf8(dir_ / name); }

  void Store(const std::vector<fake::StoredSnapshot>& snaps) {
    for (const auto& s : snaps) fake->Store(s);
  }
  void BackupSucceeds(const std::string& id) { fake->Script(fake::Session::Success(id)); }
  void BackupFindsTheDiskFull() {
    // The class is handed over directly here, where the Kopia session has to find it from the
    // command's output.
    fake->Script(fake::Session::Failure("kopia snapshot create: the disk is full", core::ErrorClass::kCapacity));
  }
  void BackupRunsUntilStopped() {
    fake::Session::Step s;
    // One report with a million bytes done matches the 1 MB in the Kopia world's progress line, so
    // the same wait in the test ends in both worlds.
    s.Progress = {Progress{.Phase = core::RunState(core::RunState::kRunning), .BytesDone = 1000000}};
    s.Hold = true;
    fake->Script(std::move(s));
  }

 private:
  testing::TempDir dir_;
};

template <class World>
class SessionContract : public ::testing::Test {
 protected:
  // Googletest builds a new fixture for every test, so scripts and stored snapshots never carry
  // over from one test to the next.
  World world_;

  // Reads progress to its end, then the one result; checks that no second result follows.
  static Outcome finish(const Streams& s) {
    auto r = testing::Drain(*s.Progress, *s.Result);
    EXPECT_TRUE(r.has_value()) << "the channels closed without a result";
    EXPECT_FALSE(s.Result->TryRecv().has_value()) << "a second result";
    // A missing result has already been recorded as a failure above. The empty outcome lets the
    // caller carry on, since ASSERT macros cannot be used in a function that returns a value.
    return r ? std::move(*r) : Outcome{};
  }
};

using Worlds = ::testing::Types<KopiaWorld, FakeWorld>;
// Googletest asks this class for the label of each type, so test names show the world's name
// instead of its index.
class WorldNames {
 public:
  template <class T>
  static std::string GetName(int) {
    // Every type other than KopiaWorld is labelled "Fake", so a third world needs its own branch
    // here.
    return std::is_same_v<T, KopiaWorld> ? "Kopia" : "Fake";
  }
};
TYPED_TEST_SUITE(SessionContract, Worlds, WorldNames);

// Both outcomes are scripted before the first backup starts, and the two backups must take them in
// that order.
TYPED_TEST(SessionContract, ABackupEndsWithOneResultThatSaysHowItWent) {
  auto& w = this->world_;
  w.BackupSucceeds("n1");
  w.BackupFindsTheDiskFull();
  BackupPort& port = *w.session;
  const BackupRequest req{.ClientID = "pc-1", .SourceName = "Docs", .SourceID = "src-docs", .Root = w.Folder("data")};

  auto ok = this->finish(port.Backup(Context::Background(), req));
  // The streamed message is evaluated only when the expectation fails, which is when Err holds a
  // value and may be dereferenced.
  EXPECT_FALSE(ok.Err.has_value()) << ok.Err->message();
  EXPECT_EQ(ok.SnapshotID, "n1");
  EXPECT_TRUE(ok.ErrClass.empty());

  // The caller never reads progress here: the result comes all the same.
  auto s = port.Backup(Context::Background(), req);
  auto failed = s.Result->Recv(Context::Background());
  ASSERT_TRUE(failed.has_value());
  ASSERT_TRUE(failed->Err.has_value());
  EXPECT_EQ(failed->ErrClass.str(), core::ErrorClass::kCapacity);
  EXPECT_TRUE(failed->SnapshotID.empty());
  // This loop ends only once the progress channel is closed and empty, so it also checks that the
  // session closes a channel nobody was reading.
  while (s.Progress->Recv(Context::Background())) {
  }
  EXPECT_FALSE(s.Result->TryRecv().has_value()) << "a second result";
}

TYPED_TEST(SessionContract, EndingTheContextEndsARunningBackupAsTransient) {
  auto& w = this->world_;
  w.BackupRunsUntilStopped();
  auto ctx = Context::Background().WithCancel();
  auto s = w.session->Backup(ctx, {.Root = w.Folder("data")});
  // Progress shows the backup is under way before it is stopped.
  for (;;) {
    // The wait uses a background context and not ctx, so an empty value here can only mean that
    // the channel has ended.
    auto p = s.Progress->Recv(Context::Background());
    ASSERT_TRUE(p.has_value()) << "progress ended before the backup was stopped";
    // Reports without any bytes may come first, so they are skipped until one shows real work.
    if (p->BytesDone > 0) break;
  }
  ctx.Cancel();
  auto r = this->finish(s);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.ErrClass.str(), core::ErrorClass::kTransient);
  EXPECT_TRUE(r.SnapshotID.empty());
}

TYPED_TEST(SessionContract, ListsSnapshotsNewestFirstByFilter) {
  auto& w = this->world_;
  w.Store(repository());
  CataloguePort& port = *w.session;
  struct Case {
    const char* name;
    SourceFilter filter;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"everything", {}, {"b1", "c1", "a1"}},
      {"a source name: every machine", {.SourceName = "Docs"}, {"b1", "a1"}},
      {"a machine: every source", {.ClientID = "pc-1"}, {"c1", "a1"}},
      {"machine and source", {.ClientID = "pc-1", .SourceName = "Docs"}, {"a1"}},
      {"nothing matches", {.ClientID = "pc-9"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = port.ListSnapshots(Context::Background(), c.filter);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> ids;
    for (const auto& s : *got) ids.push_back(s.ID);
    // Comparing vectors checks the order as well as the members.
    EXPECT_EQ(ids, c.ids);
  }
  // Each record comes back whole, the missing source identifier included.
  auto all = port.ListSnapshots(Context::Background(), {});
  ASSERT_TRUE(all.has_value());
  // A fresh copy gives the expected records. Newest first means stored index 1 (day 3), then 2
  // (day 2), then 0 (day 1).
  auto stored = repository();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], stored[1].Snapshot);
  EXPECT_EQ((*all)[1], stored[2].Snapshot);
  EXPECT_EQ((*all)[2], stored[0].Snapshot);
}

TYPED_TEST(SessionContract, BrowseListsOneFolderWithPathsFromTheRoot) {
  auto& w = this->world_;
  w.Store(repository());
  CataloguePort& port = *w.session;
  struct Case {
    const char* name;
    const char* snapshot;
    const char* dir;
    std::vector<core::DirEntry> want;
  };
  // Only direct children are wanted: listing "Documents" shows "Documents/Old" but not the archive
  // inside it. Slashes around the folder make no difference to the result.
  const Case cases[] = {
      {"the root", "a1", "", {folder("Documents"), file("notes.md", 3), file("Photos-report", 1)}},
      {"the root as a slash", "a1", "/", {folder("Documents"), file("notes.md", 3), file("Photos-report", 1)}},
      {"a folder, slashes around it",
       "a1",
       "/Documents/",
       {file("Documents/Report 2023.odt", 120), file("Documents/report-draft.txt", 7), folder("Documents/Old")}},
      {"a nested folder", "a1", "Documents/Old", {file("Documents/Old/reports.zip", 900)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = port.Browse(Context::Background(), c.snapshot, c.dir);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Keying by path leaves the order of entries out of the comparison, as the two sessions need
    // not agree on it.
    auto key = [](const std::vector<core::DirEntry>& v) {
      std::map<std::string, core::DirEntry> m;
      for (const auto& e : v) m.emplace(e.Path, e);
      return m;
    };
    EXPECT_EQ(key(*got), key(c.want));
  }
  // The last of these starts with a hyphen and could be taken for an option on a command line; it
  // must be refused like any other unknown ID.
  for (const char* unknown : {"zz9", "", "-a1"}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(port.Browse(Context::Background(), unknown, "").has_value()) << "an unknown snapshot";
  }
}

TYPED_TEST(SessionContract, SearchFindsMatchesUpToTheLimit) {
  auto& w = this->world_;
  w.Store(repository());
  CataloguePort& port = *w.session;
  struct Case {
    const char* name;
    const char* query;
    int limit;
    std::set<std::string> want;  // every match; when truncated, the entries are some of them
    bool truncated;
  };
  // A limit of 0 must not cut the result short. Four matches with a limit of 4 are still complete,
  // and only a match beyond the limit sets the truncated flag. The blanks around the one-letter
  // query do not count towards its length.
  const Case cases[] = {
      {"a word, any case, anywhere in the name",
       "report",
       0,
       {"Documents/Report 2023.odt", "Documents/report-draft.txt", "Documents/Old/reports.zip", "Photos-report"},
       false},
      {"a pattern matches the last element", "*.zip", 0, {"Documents/Old/reports.zip"}, false},
      {"a word in a folder's name only", "old", 0, {"Documents/Old"}, false},
      {"exactly the limit",
       "report",
       4,
       {"Documents/Report 2023.odt", "Documents/report-draft.txt", "Documents/Old/reports.zip", "Photos-report"},
       false},
      {"one over the limit: any three of the four",
       "report",
       3,
       {"Documents/Report 2023.odt", "Documents/report-draft.txt", "Documents/Old/reports.zip", "Photos-report"},
       true},
      {"a one-letter query finds nothing", " r ", 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = port.Search(Context::Background(), {.SnapshotID = "a1", .Query = c.query, .Limit = c.limit});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Truncated, c.truncated);
    std::set<std::string> paths;
    for (const auto& e : got->Entries) paths.insert(e.Path);
    // Which matches survive a cut is left open, so a truncated result is checked for its size and
    // for holding nothing but real matches.
    if (c.truncated) {
      EXPECT_EQ(got->Entries.size(), static_cast<size_t>(c.limit)) << "the limit is filled";
      // std::includes needs both ranges sorted, which std::set guarantees.
      EXPECT_TRUE(std::includes(c.want.begin(), c.want.end(), paths.begin(), paths.end()));
    } else {
      EXPECT_EQ(paths, c.want);
    }
  }
  EXPECT_FALSE(port.Search(Context::Background(), {.SnapshotID = "zz9", .Query = "report"}).has_value())
      << "an unknown snapshot";
}

TYPED_TEST(SessionContract, ARestoreEndsWithOneResultNamingTheSnapshot) {
  auto& w = this->world_;
  w.Store(repository());
  RestorePort& port = *w.session;
  auto ok = this->finish(port.Restore(Context::Background(), {.SnapshotID = "b1", .Target = w.Folder("out")}));
  EXPECT_FALSE(ok.Err.has_value()) << ok.Err->message();
  EXPECT_EQ(ok.SnapshotID, "b1");

  // An unknown snapshot is reported through the result channel like any other outcome. The test
  // asks for some error class without fixing which one.
  auto missing = this->finish(port.Restore(Context::Background(), {.SnapshotID = "zz9", .Target = w.Folder("out")}));
  ASSERT_TRUE(missing.Err.has_value());
  EXPECT_FALSE(missing.ErrClass.empty()) << missing.Err->message();
}

TYPED_TEST(SessionContract, VerifyAndMaintenanceSucceedOnASoundRepository) {
  auto& w = this->world_;
  UpkeepPort& port = *w.session;
  // Nothing has been stored in either world at this point, yet the check must still report a count
  // above zero.
  auto v = port.Verify(Context::Background(), {.Sample = 0.1});
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_TRUE(v->OK);
  EXPECT_GT(v->Checked, 0) << "a clean check reports what it read";
  EXPECT_TRUE(v->Corrupt.empty());
  for (bool gc : {false, true}) {
    auto m = port.Maintenance(Context::Background(), {.CompactIndexes = true, .GarbageCollect = gc});
    EXPECT_TRUE(m.has_value()) << m.error().message();
  }
  // Retention is written with each backup's policy, never applied on its own.
  EXPECT_FALSE(port.ApplyRetention(Context::Background(), {.Daily = 7}).has_value());
  EXPECT_TRUE(w.session->Close().has_value());
}

}  // namespace
}  // namespace fh::engine
