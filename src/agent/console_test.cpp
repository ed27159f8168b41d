/*
 * Checks the saved list of backups and the console back end at two levels. Tests without an agent
 * work on a list file in a temporary folder and read it back after changes to see what was really
 * stored; two of them change it from many threads at once. Tests with an agent put the back end
 * over a real store and scheduler, with a scripted engine and a fake clock, so that next runs,
 * refusals and progress can be compared with fixed values.
 */
#include "agent/console.h"

#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/console_backend_fixture.h"
#include "base/files.h"
#include "engine/fake/fake.h"
#include "orchestrator/fakes.h"
#include "state/sqlite/store.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace fh::agent {
namespace {

TEST(ConsoleSourceIdentity, IdAndDisplayName) {
  EXPECT_TRUE(std::regex_match(consoleSourceID("D:\\Data"), std::regex("console:[0-9a-f]{16}")));
  EXPECT_EQ(consoleSourceID("D:\\Data"), consoleSourceID("D:\\Data"));
  EXPECT_NE(consoleSourceID("D:\\Data"), consoleSourceID("d:\\data")) << "no case folding";
  EXPECT_NE(consoleSourceID("D:\\Data"), consoleSourceID("D:/Data")) << "no separator normalising";
  struct Case {
    const char* root;
    const char* name;
  };
  // Both separators count on every platform, even mixed: "a/b\c" gives "c". Roots of separators
  // alone come back unchanged, as they have no last element to show.
  const Case cases[] = {{"C:\\", "C:"},
                        {"D:\\Work\\Docs\\", "Docs"},
                        {"/home/a/Pictures/", "Pictures"},
                        {"/", "/"},
                        {"\\\\", "\\\\"},
                        {"plain", "plain"},
                        {"a/b\\c", "c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(displayName(c.root), c.name);
  }
  EXPECT_EQ(cleanPatterns({" tmp ", "tmp", "", "  ", "*.bak"}), (std::vector<std::string>{"tmp", "*.bak"}));
}

// There is no agent here, so changes stop at the file. `saved` loads that file anew, which checks
// what was written and not just what a call returned; a list that cannot be loaded shows as empty.
struct SavedSources : ::testing::Test {
  testing::TempDir dir;
  Config cfg;
  Context ctx = Context::Background();
  void SetUp() override {
    cfg.RepoBaseDir = PathToUtf8(dir / "base");
    cfg.StateDB = PathToUtf8(dir / "state.db");
  }
  std::vector<SourceConfig> saved() { return loadConsoleSources(cfg).value_or(std::vector<SourceConfig>{}); }
};

TEST_F(SavedSources, SavingAFolderAgainUpdatesItInPlace) {
  ConsoleSources s(cfg, nullptr);
  core::Schedule daily{"0 2 * * *", false, 0};
  core::Schedule hourly{"0 * * * *", true, 30};
  ASSERT_TRUE(s.Save(ctx, {{"D:\\Data", {}}, {"E:\\Other", {}}}, daily, kDefaultConsoleRetention));
  // Names only one of the two folders: the other must survive, since Save merges, and the named
  // one keeps its place while its schedule and exclusions change.
  ASSERT_TRUE(s.Save(ctx, {{"D:\\Data", {"/tmp"}}}, hourly, kDefaultConsoleRetention));
  auto list = saved();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Paths, std::vector<std::string>{"D:\\Data"}) << "at the position of the first save";
  EXPECT_EQ(list[0].Schedule, hourly);
  EXPECT_EQ(list[0].Exclude, std::vector<std::string>{"/tmp"});
  EXPECT_EQ(list[0].Name, "Data");

  auto missing = s.Delete(ctx, "console:0000000000000000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "backup \"console:0000000000000000\" not found");
  EXPECT_TRUE(missing.error().is(kNotFoundError));
  EXPECT_EQ(saved(), list) << "a failed delete changes nothing";

  auto updated = s.Update(ctx, list[1].ID, daily, core::RetentionPolicy{}, std::nullopt);
  ASSERT_TRUE(updated);
  EXPECT_EQ(saved()[1].Retention, core::RetentionPolicy{});
  ASSERT_TRUE(s.Update(ctx, list[0].ID, daily, core::RetentionPolicy{}, std::vector<std::string>{}));
  EXPECT_TRUE(saved()[0].Exclude.empty()) << "an empty list clears the exclusions";
  ASSERT_TRUE(s.Delete(ctx, list[0].ID));
  EXPECT_EQ(saved().size(), 1u);
}

TEST_F(SavedSources, SetUpModeSavingReplacesTheList) {
  ConsoleSources s(cfg, nullptr);
  core::Schedule sched{"0 2 * * *", false, 0};
  ASSERT_TRUE(s.SaveOffline({{"/a", {}}, {"/b", {}}}, sched, {}));
  ASSERT_TRUE(s.SaveOffline({{"/c", {}}}, sched, {}));
  auto list = saved();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Paths, std::vector<std::string>{"/c"});

  // This back end works on the same data folder, where the backup is saved, so the refusal comes
  // from the mode and not from an unknown identifier.
  setupBackend setup(cfg);
  for (bool del : {false, true}) {
    auto r = del ? setup.DeleteSource(ctx, list[0].ID) : setup.UpdateSource(ctx, list[0].ID, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "this machine is not set up yet");
    EXPECT_EQ(r.error().kind(), ErrorKind::kConflict) << "not the user's mistake, and not ours";
  }
}

TEST_F(SavedSources, ConcurrentSavesKeepEveryFolder) {
  ConsoleSources s(cfg, nullptr);
  core::Schedule sched{"0 2 * * *", false, 0};
  std::vector<std::jthread> savers;
  // Each thread adds a different folder. If two of them read the same list before either wrote,
  // the later write would drop the other's folder and the count would fall below 50.
  for (int i = 0; i < 50; ++i) {
    savers.emplace_back([&, i] {
      EXPECT_TRUE(s.Save(ctx, {{"/data/folder" + std::to_string(i), {}}}, sched, kDefaultConsoleRetention));
    });
  }
  // Destroying the threads joins them, so the list is read only after the last save is done.
  savers.clear();
  EXPECT_EQ(saved().size(), 50u);
}

// Saves, edits and removals of different backups at once each read the file the one before
// wrote: none of them brings back a removed backup or undoes another's edit.
TEST_F(SavedSources, ConcurrentSavesEditsAndRemovalsAllLand) {
  ConsoleSources s(cfg, nullptr);
  core::Schedule daily{"0 2 * * *", false, 0};
  core::Schedule hourly{"0 * * * *", false, 0};
  auto folder = [](int i) { return "/data/folder" + std::to_string(i); };
  enum class Change { kKeep, kEdit, kRemove, kAdd };
  // The cast depends on the order of the enumerators: folder3 gives 0 and is kept, folder4 gives 1
  // and is edited, folder5 gives 2 and is removed. Folders 30 to 44 are not in the starting list
  // and are added.
  auto changeOf = [](int i) { return i >= 30 ? Change::kAdd : static_cast<Change>(i % 3); };
  std::vector<selection::Source> first;
  for (int i = 0; i < 30; ++i) first.push_back({folder(i), {}});
  ASSERT_TRUE(s.SaveOffline(first, daily, kDefaultConsoleRetention));

  std::vector<std::jthread> changers;
  for (int i = 0; i < 45; ++i) {
    changers.emplace_back([&, i] {
      const std::string id = consoleSourceID(folder(i));
      switch (changeOf(i)) {
        case Change::kKeep: break;
        case Change::kEdit:
          EXPECT_TRUE(s.Update(ctx, id, hourly, kDefaultConsoleRetention, std::nullopt)) << folder(i);
          break;
        case Change::kRemove: EXPECT_TRUE(s.Delete(ctx, id)) << folder(i); break;
        case Change::kAdd:
          EXPECT_TRUE(s.Save(ctx, {{folder(i), {}}}, daily, kDefaultConsoleRetention)) << folder(i);
          break;
      }
    });
  }
  changers.clear();

  // Keyed by folder, because the order in which the threads append their additions can vary
  // between runs. Ten kept, ten edited and fifteen added folders make 35 entries.
  std::map<std::string, core::Schedule> got;
  for (const auto& sc : saved()) got.emplace(sc.Paths.at(0), sc.Schedule);
  std::map<std::string, core::Schedule> want;
  for (int i = 0; i < 45; ++i) {
    Change c = changeOf(i);
    if (c != Change::kRemove) want.emplace(folder(i), c == Change::kEdit ? hourly : daily);
  }
  EXPECT_EQ(got, want);
}

namespace fakes = orchestrator::fakes;

TEST_F(ConsoleBackendTest, StatusListsEverySourceWithOriginAndNextRun) {
  auto st = backend->Statuses(ctx);
  ASSERT_TRUE(st) << st.error().message();
  struct Want {
    std::string id;
    std::string_view origin;
    const char* nextRun;  // null: none
  };
  // The clock stands at 16:58 UTC on 10 May 2024: minute 15 next comes at 17:15 that day, while
  // 01:30 and 03:00 have passed and fall on the 11th. The source "alpha" is set for 30 February, a
  // date that never comes.
  const Want want[] = {
      {"zeta", localapi::SourceOrigin::kFile, "2024-05-11T03:00:00Z"},
      {"alpha", localapi::SourceOrigin::kFile, nullptr},
      {consoleID(), localapi::SourceOrigin::kConsole, "2024-05-10T17:15:00Z"},
      {"policy-1", localapi::SourceOrigin::kPolicy, "2024-05-11T01:30:00Z"},
  };
  ASSERT_EQ(st->size(), std::size(want));
  for (size_t i = 0; i < st->size(); ++i) {
    const auto& got = (*st)[i];
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(got.ID, want[i].id) << "file order, then the console's, then the server's";
    EXPECT_EQ(got.Origin, want[i].origin);
    // Next runs are compared in encoded form, where having none means that the key is left out.
    json::Value v = json::Encode(got);
    if (want[i].nextRun) {
      EXPECT_EQ(v["nextRun"], want[i].nextRun);
    } else {
      EXPECT_FALSE(v.contains("nextRun")) << "a schedule that never fires has no next run";
    }
    EXPECT_EQ(v["origin"], std::string(want[i].origin));
  }
}

TEST_F(ConsoleBackendTest, OnlyConsoleBackupsCanBeChangedHere) {
  localapi::SaveOptions opts;
  opts.Cron = "0 4 * * *";
  struct Case {
    const char* name;
    std::string id;
    ErrorKind kind;
    const char* says;
  };
  const Case cases[] = {
      {"configuration file", "zeta", ErrorKind::kConflict, "managed in the agent's configuration file"},
      {"server policy", "policy-1", ErrorKind::kConflict, "managed by the backup server's policy"},
      {"unknown", "nobody", ErrorKind::kNotFound, "backup \"nobody\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool del : {false, true}) {
      auto r = del ? backend->DeleteSource(ctx, c.id) : backend->UpdateSource(ctx, c.id, opts);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
    }
  }
  auto st = backend->Statuses(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size(), 4u) << "refused changes leave every backup in place";
  EXPECT_EQ((*st)[0].Cron, "0 3 * * *");
  // The same options pass for the console's own backup, so the refusals above came from the
  // identifiers and not from the schedule. It is third in the list, after the two file sources.
  ASSERT_TRUE(backend->UpdateSource(ctx, consoleID(), opts));
  EXPECT_EQ((*backend->Statuses(ctx))[2].Cron, "0 4 * * *");
}

TEST_F(ConsoleBackendTest, ARunningFileSourceShowsItsProgress) {
  engine::fake::Session::Step step = engine::fake::Session::Success("snap-1");
  engine::Progress p;
  p.Phase = core::RunState::kRunning;
  p.Percent = 40;
  p.BytesDone = 400;
  p.BytesTotal = 1000;
  p.Remaining = 90s;
  step.Progress = {p};
  // Keeps the run unfinished until `Resume`, so its progress can be read midway without relying on
  // timing.
  step.Hold = true;
  session->Script(step);
  auto src = store->GetSource(ctx, "zeta");
  ASSERT_TRUE(src);
  std::jthread run([&] { (void)orch->RunBackup(ctx, core::RunTrigger::kManual, *src); });
  // Without this wait the status could be read before the run on the other thread has got this
  // far.
  ASSERT_TRUE(session->AwaitHeld(1));
  auto st = backend->Statuses(ctx);
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)[0].Progress.has_value());
  EXPECT_EQ((*st)[0].Progress->Percent, 40);
  EXPECT_EQ((*st)[0].Progress->RemainingSec, 90);
  EXPECT_FALSE((*st)[1].Progress.has_value());
  // Releasing comes before joining, since the join would otherwise wait for a run that is still
  // held. Once joined, the run has ended and its final state and snapshot can be checked.
  session->Resume();
  run.join();
  st = backend->Statuses(ctx);
  EXPECT_EQ((*st)[0].State, "SUCCEEDED");
  EXPECT_EQ((*st)[0].SnapshotID, "snap-1");
}

}  // namespace
}  // namespace fh::agent
