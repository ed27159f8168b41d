/*
 * Runs the SQLite store against real database files in a temporary folder and checks each result
 * in two ways: through the store's own methods, and through separate connections that read or
 * change the same file behind its back. The fixture opens a fresh store for a test, and a test
 * that needs a prepared or damaged file builds it with raw SQL first. Raw reads see committed rows
 * only, so they show what has reached the database and not what the store remembers. Reopening
 * tests close the store before they open the file again, and the threaded tests join their writers
 * before they check final rows.
 */
#include "state/sqlite/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace fh::state::sqlite {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Reads a database file directly, each column as text ("NULL" for SQL NULL).
Rows query(const std::string& dsn, const char* sql) {
  Rows out;
  auto db = Database::Open(dsn);
  // ADD_FAILURE and a plain return, because the ASSERT macros return void and cannot stand in a
  // function that returns rows. The caller then compares an empty result and fails as well.
  if (!db) {
    ADD_FAILURE() << db.error().message();
    return out;
  }
  auto st = db->Prepare(sql);
  if (!st) {
    ADD_FAILURE() << st.error().message();
    return out;
  }
  while (true) {
    auto row = st->Step();
    if (!row) ADD_FAILURE() << row.error().message();
    // Leaves the loop both on an error, which has just been reported, and on the normal end, where
    // the step succeeds but holds false. Rows read before an error are still returned.
    if (!row || !*row) break;
    std::vector<std::string> r;
    for (int i = 0; i < st->Columns(); ++i) r.push_back(st->IsNull(i) ? "NULL" : *st->Text(i));
    out.push_back(std::move(r));
  }
  return out;
}

// Changes the file past the store, on a connection that is closed again on return. A failed ASSERT
// in here leaves this helper only; the calling test is marked as failed but runs on.
void exec(const std::string& dsn, const char* sql) {
  auto db = Database::Open(dsn);
  ASSERT_TRUE(db) << db.error().message();
  auto r = db->ExecScript(sql);
  ASSERT_TRUE(r) << r.error().message();
}

// Builds a wall-clock time in the machine's zone with the seconds fixed at 0. The nanoseconds can
// be set to show that nothing is rounded on the way to the database.
Time local(int y, int mo, int d, int h, int mi, int64_t nanos = 0) {
  return Time::FromCivil({y, mo, d, h, mi, 0, nanos}, Zone::Local());
}

// A running, scheduled run whose update time equals its start. Passing Time() gives a run that has
// not started, and the finish time stays zero until a test sets it.
core::Run sampleRun(std::string id, std::string source, Time started) {
  core::Run r;
  r.ID = std::move(id);
  r.SourceID = std::move(source);
  r.State = core::RunState::kRunning;
  r.Trigger = core::RunTrigger::kSchedule;
  r.StartedAt = started;
  r.UpdatedAt = started;
  return r;
}

// GoogleTest builds a new fixture object for each test, so no rows carry over from one test to the
// next.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open(); }

  // Also called by tests that closed the store and want it back on the same file. A failure is
  // reported here and gives null, which is why the tests assert store_ before using it.
  std::unique_ptr<Store> open() {
    auto s = Store::Open(dsn_);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return nullptr;
    }
    return std::move(*s);
  }

  // The order of these members matters: dsn_ is computed from dir_, and since members are
  // destroyed in reverse, store_ closes its connections before the folder goes.
  testing::TempDir dir_;
  std::string dsn_ = PathToUtf8(dir_ / "state.db");
  Context ctx_ = Context::Background();
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, OpenCreatesTheSchemaAndRecordsItsVersion) {
  ASSERT_TRUE(store_);
  // The filter drops SQLite's internal objects, such as the automatic indexes behind the TEXT
  // primary keys, and leaves what the schema itself creates.
  EXPECT_EQ(query(dsn_, "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
            (Rows{{"index", "ix_run_source_time"}, {"table", "meta"}, {"table", "run"}, {"table", "source"}}));
  // Compares the column order as well as the names. The two skipped columns stand last, where
  // ALTER TABLE puts added columns, so a new table and a migrated one have the same layout.
  EXPECT_EQ(query(dsn_, "SELECT group_concat(name, ' ') FROM pragma_table_info('run')"),
            (Rows{{"id source_id state trigger attempt snapshot_id bytes_scanned bytes_uploaded files_new "
                   "error_class error_detail started_at updated_at finished_at files_skipped skipped_detail"}}));
  EXPECT_EQ(query(dsn_, "SELECT group_concat(name, ' ') FROM pragma_table_info('source')"),
            (Rows{{"id name paths policy_id exclude last_usn enabled created_at updated_at retention"}}));
  EXPECT_EQ(query(dsn_, "SELECT key, value FROM meta"), (Rows{{"schema_version", "3"}}));
  // WAL mode is recorded in the database file, so this separate connection reports it without
  // having asked for it.
  EXPECT_EQ(query(dsn_, "PRAGMA journal_mode"), (Rows{{"wal"}}));
  EXPECT_EQ(query(dsn_,
                  "SELECT group_concat(name || ':' || \"desc\", ' ') FROM pragma_index_xinfo('ix_run_source_time') "
                  "WHERE key"),
            (Rows{{"source_id:0 started_at:1"}}));
}

TEST_F(StoreTest, ReopeningKeepsRowsAndRewritesTheVersion) {
  ASSERT_TRUE(store_);
  ASSERT_TRUE(store_->UpsertSource(ctx_, {.ID = "s1", .Name = "Documents"}));
  ASSERT_TRUE(store_->CreateRun(ctx_, sampleRun("r1", "s1", local(2024, 5, 1, 10, 0))));
  ASSERT_TRUE(store_->Close());
  // Makes the file claim an older version although its tables are already complete. The next Open
  // must therefore cope with columns that exist and still write 3 back.
  exec(dsn_, "UPDATE meta SET value='1'");

  store_ = open();
  ASSERT_TRUE(store_);
  EXPECT_EQ(query(dsn_, "SELECT value FROM meta WHERE key='schema_version'"), (Rows{{"3"}}));
  EXPECT_TRUE(store_->GetSource(ctx_, "s1"));
  EXPECT_EQ(store_->ListRuns(ctx_, "s1", 0)->size(), 1u);
}

TEST_F(StoreTest, SettingsSurviveAReopenAndLeaveTheVersionAlone) {
  ASSERT_TRUE(store_);
  auto none = store_->GetSetting(ctx_, "maintenance.last");
  ASSERT_TRUE(none);
  // A setting that was never stored is a success with an empty optional, unlike GetSource and
  // GetRun, which answer a missing row with kNotFound.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(store_->PutSetting(ctx_, "maintenance.last", "first"));
  ASSERT_TRUE(store_->PutSetting(ctx_, "maintenance.last", "second"));
  // Settings and the schema version both live in the meta table, so this key could collide with
  // the store's own. The version is read after the reopen and must be 3, not 99.
  ASSERT_TRUE(store_->PutSetting(ctx_, "schema_version", "99"));
  ASSERT_TRUE(store_->Close());
  store_ = open();
  ASSERT_TRUE(store_);
  EXPECT_EQ(store_->GetSetting(ctx_, "maintenance.last")->value_or(""), "second");
  EXPECT_EQ(query(dsn_, "SELECT value FROM meta WHERE key='schema_version'"), (Rows{{"3"}}));
}

// Does not use the fixture, whose SetUp would create the current schema before the old tables
// could be laid down. The tables below lack retention, files_skipped and skipped_detail, and there
// is no meta table and no index.
TEST(StoreMigration, AddsTheLaterColumnsToOlderTables) {
  testing::TempDir dir;
  std::string dsn = PathToUtf8(dir / "old.db");
  exec(dsn, R"sql(
    CREATE TABLE source (id TEXT PRIMARY KEY, name TEXT NOT NULL, paths TEXT NOT NULL, policy_id TEXT NOT NULL,
      exclude TEXT NOT NULL, last_usn INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT 1,
      created_at INTEGER, updated_at INTEGER);
    INSERT INTO source(id, name, paths, policy_id, exclude) VALUES('s1', 'Docs', '["/d"]', 's1', '[]');
    CREATE TABLE run (id TEXT PRIMARY KEY, source_id TEXT NOT NULL, state TEXT NOT NULL, trigger TEXT NOT NULL,
      attempt INTEGER NOT NULL DEFAULT 0, snapshot_id TEXT NOT NULL DEFAULT '', bytes_scanned INTEGER NOT NULL DEFAULT 0,
      bytes_uploaded INTEGER NOT NULL DEFAULT 0, files_new INTEGER NOT NULL DEFAULT 0,
      error_class TEXT NOT NULL DEFAULT '', error_detail TEXT NOT NULL DEFAULT '',
      started_at INTEGER, updated_at INTEGER, finished_at INTEGER);
    INSERT INTO run(id, source_id, state, trigger, attempt, started_at)
      VALUES('old', 's1', 'SUCCEEDED', 'manual', 2, 1700000000000000000);
  )sql");

  auto store = Store::Open(dsn);
  ASSERT_TRUE(store) << store.error().message();
  // Column ids count from 0. The old run table has 14 columns, so its last one, finished_at, has
  // id 13, and the two added by the migration follow as 14 and 15.
  EXPECT_EQ(query(dsn, "SELECT name FROM pragma_table_info('run') WHERE cid >= 13"),
            (Rows{{"finished_at"}, {"files_skipped"}, {"skipped_detail"}}));
  auto runs = (*store)->ListRuns(Context::Background(), "s1", 0);
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].ID, "old");
  EXPECT_EQ((*runs)[0].Attempt, 2);
  EXPECT_EQ((*runs)[0].FilesSkipped, 0);
  EXPECT_EQ((*runs)[0].SkippedDetail, "");
  // Times are stored as integer Unix nanoseconds. The old row never set finished_at, so it holds
  // NULL, which must read back as the zero time and not as 1970.
  EXPECT_EQ((*runs)[0].StartedAt, Time::FromUnixNanos(1700000000000000000));
  EXPECT_TRUE((*runs)[0].FinishedAt.IsZero());
  auto src = (*store)->GetSource(Context::Background(), "s1");
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_FALSE(src->Retention.Any()) << "an older source has no retention of its own";
  EXPECT_EQ(src->Paths, std::vector<std::string>{"/d"});
}

TEST_F(StoreTest, RunsRoundTripWithEveryField) {
  ASSERT_TRUE(store_);
  // The odd nanoseconds fail the comparison if any step keeps only micro- or milliseconds.
  core::Run full = sampleRun("r-full", "s1", local(2024, 5, 1, 10, 0, 123456789));
  full.State = core::RunState::kFailed;
  full.Trigger = core::RunTrigger::kCatchup;
  full.Attempt = 5;
  full.SnapshotID = "k1234";
  // 2 to the power of 40 does not fit in 32 bits, so a narrower bind or column read would show up
  // here.
  full.BytesScanned = int64_t{1} << 40;
  full.BytesUploaded = 12345;
  full.FilesNew = 7;
  full.FilesSkipped = 3;
  full.SkippedDetail = "C:\\Users\\a\\locked.pst: in use";
  full.ErrorClass = core::ErrorClass::kTransient;
  full.ErrorDetail = "kopia: exit status 1";
  full.UpdatedAt = local(2024, 5, 1, 10, 5);
  // Given in UTC although times read back in the local zone, so the run compares equal only if
  // times are compared as instants.
  full.FinishedAt = Time::FromCivil({2024, 5, 1, 8, 6}, Zone::Utc());

  // Pasted into SQL text, this id would close the statement and start another; bound as a
  // parameter it is plain text. The row count at the end also shows that the table still exists.
  core::Run hostile = sampleRun("x'); DROP TABLE run; --", "s'1", local(2024, 5, 1, 11, 0));
  // Error classes are open text: a value unknown to this build must come back unchanged and not be
  // rejected or mapped to another class.
  hostile.ErrorClass = core::ErrorClass("a class this build does not know");

  struct Case {
    const char* name;
    core::Run run;
  };
  const Case cases[] = {
      {"every field set", full},
      {"under way: zero finish time", sampleRun("r-open", "s1", local(2024, 5, 1, 9, 0))},
      {"nothing set but the ids", core::Run{.ID = "r-bare", .SourceID = "s1"}},
      {"quotes in values are data", hostile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->CreateRun(ctx_, c.run));
    auto got = store_->GetRun(ctx_, c.run.ID);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.run);
    for (const Time* t : {&got->StartedAt, &got->UpdatedAt, &got->FinishedAt}) {
      if (!t->IsZero()) {
        EXPECT_TRUE(t->zone().IsLocal()) << "times read back in the local zone";
      }
    }
  }
  // Checks the stored form, which the round trip alone cannot show: a zero time is NULL, not a
  // number, and a set time is its Unix nanoseconds.
  EXPECT_EQ(query(dsn_, "SELECT finished_at, started_at FROM run WHERE id='r-open'"),
            (Rows{{"NULL", std::to_string(local(2024, 5, 1, 9, 0).UnixNanos())}}));
  EXPECT_EQ(query(dsn_, "SELECT count(*) FROM run"), (Rows{{"4"}}));
}

TEST_F(StoreTest, SavingARunTwiceKeepsOneRowWithTheSecondValues) {
  ASSERT_TRUE(store_);
  core::Run r = sampleRun("r1", "s1", local(2024, 5, 1, 10, 0));
  ASSERT_TRUE(store_->CreateRun(ctx_, r));
  r.State = core::RunState::kSucceeded;
  r.SnapshotID = "k1";
  r.FinishedAt = local(2024, 5, 1, 10, 30);
  // Create and update behave alike: both insert a missing id and overwrite an existing one, so
  // repeating a save never adds a second row.
  ASSERT_TRUE(store_->UpdateRun(ctx_, r));
  core::Run moved = r;
  moved.SourceID = "s2";  // every non-key column follows the newest save
  ASSERT_TRUE(store_->UpdateRun(ctx_, moved));
  EXPECT_EQ(query(dsn_, "SELECT count(*) FROM run"), (Rows{{"1"}}));
  EXPECT_EQ(*store_->GetRun(ctx_, "r1"), moved);
  EXPECT_TRUE(store_->UpdateRun(ctx_, sampleRun("new", "s1", Time()))) << "an update of a missing row inserts it";
}

TEST_F(StoreTest, ListRunsNewestFirstWithTiesByIdAndUnstartedLast) {
  ASSERT_TRUE(store_);
  Time t1 = local(2024, 5, 1, 10, 0);
  Time t2 = local(2024, 5, 2, 10, 0);
  // Each run pins one rule. "b" and "c" share a time, so the larger id comes first. "z" has the
  // largest id but starts 1 ns before "a" and follows it, so time ranks above id. "n" has no start
  // time and goes last, and "other" is newest of all but belongs to another source.
  for (const core::Run& r :
       {sampleRun("a", "s1", t1), sampleRun("b", "s1", t2), sampleRun("c", "s1", t2), sampleRun("n", "s1", Time()),
        sampleRun("z", "s1", t1.Add(-1ns)), sampleRun("other", "s2", t2.Add(1h))}) {
    ASSERT_TRUE(store_->CreateRun(ctx_, r));
  }
  struct Case {
    int limit;
    std::vector<std::string> want;
  };
  // A limit of zero or below means no limit, and one above the five stored runs returns them all.
  const Case cases[] = {
      {0, {"c", "b", "a", "z", "n"}},
      {-1, {"c", "b", "a", "z", "n"}},
      {2, {"c", "b"}},
      {10, {"c", "b", "a", "z", "n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto runs = store_->ListRuns(ctx_, "s1", c.limit);
    ASSERT_TRUE(runs) << runs.error().message();
    std::vector<std::string> ids;
    for (const auto& r : *runs) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.want);
  }
  auto latest = store_->LatestRun(ctx_, "s1");
  ASSERT_TRUE(latest) << latest.error().message();
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->ID, "c");
}

TEST_F(StoreTest, LatestRunsPicksWhatLatestRunPicksForEverySource) {
  ASSERT_TRUE(store_);
  Time t1 = local(2024, 5, 1, 10, 0);
  Time t2 = local(2024, 5, 2, 10, 0);
  const std::string odd = "console:\"quoted\" \\ Ärger";  // must survive the trip through JSON
  for (const core::Run& r : {sampleRun("a", "s1", t1), sampleRun("b", "s1", t2), sampleRun("c", "s1", t2),
                             sampleRun("n", "s1", Time()), sampleRun("only-unstarted", "s2", Time()),
                             sampleRun("x", odd, t1), sampleRun("y", odd, t1.Add(-1h)), sampleRun("other", "s3", t2)}) {
    ASSERT_TRUE(store_->CreateRun(ctx_, r));
  }
  struct Case {
    const char* name;
    std::vector<std::string> ask;
    std::map<std::string, std::string> want;  // source -> run
  };
  // The result holds one entry for each source that has runs: "none" is absent rather than mapped
  // to an empty run, and asking for "s1" twice changes nothing. An empty request succeeds with an
  // empty map.
  const Case cases[] = {
      {"ties by id, unstarted last", {"s1"}, {{"s1", "c"}}},
      {"only an unstarted run", {"s2"}, {{"s2", "only-unstarted"}}},
      {"several, one without runs, one asked twice", {"s1", "none", odd, "s1"}, {{"s1", "c"}, {odd, "x"}}},
      {"nothing asked", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_->LatestRuns(ctx_, c.ask);
    ASSERT_TRUE(got) << got.error().message();
    std::map<std::string, std::string> ids;
    for (const auto& [source, run] : *got) {
      EXPECT_EQ(run.SourceID, source);
      ids[source] = run.ID;
      // LatestRun serves as the reference here, so the batch query and the single one cannot drift
      // apart in order or columns.
      auto one = store_->LatestRun(ctx_, source);
      ASSERT_TRUE(one && *one);
      EXPECT_EQ(**one, run) << "the same row, every field";
    }
    EXPECT_EQ(ids, c.want);
  }
}

TEST_F(StoreTest, ReadsGoOnWhileAWriteWaitsForTheDatabase) {
  ASSERT_TRUE(store_);
  ASSERT_TRUE(store_->CreateRun(ctx_, sampleRun("r1", "s1", local(2024, 5, 1, 10, 0))));
  // Another program holds the write lock: the store's next write waits for it.
  auto other = Database::Open(dsn_);
  ASSERT_TRUE(other) << other.error().message();
  // IMMEDIATE takes the write lock at once rather than at the first change. The delete stays
  // uncommitted, so a reader that saw it would find no runs.
  ASSERT_TRUE(other->ExecScript("BEGIN IMMEDIATE; DELETE FROM run"));
  // Declared after the other connection, so if an assertion below ends the test early, this thread
  // is joined while that connection still exists. The write then waits out its own limit and fails
  // instead of hanging.
  std::jthread writer([&] { EXPECT_TRUE(store_->CreateRun(ctx_, sampleRun("r2", "s1", local(2024, 5, 2, 10, 0)))); });
  std::this_thread::sleep_for(200ms);  // the write now holds the store's writing connection

  Context bounded = Context::Background().WithTimeout(2s);  // far below the writer's 5 s wait
  auto latest = store_->LatestRuns(bounded, {"s1"});
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->at("s1").ID, "r1") << "the committed state, not the other program's open change";
  auto runs = store_->ListRuns(bounded, "s1", 0);
  ASSERT_TRUE(runs) << runs.error().message();
  EXPECT_EQ(runs->size(), 1u);

  // Frees the write lock and undoes the delete, so the waiting insert can finish. Joining before
  // the next read makes sure r2 is committed by then.
  ASSERT_TRUE(other->ExecScript("ROLLBACK"));
  writer.join();
  auto after = store_->LatestRun(ctx_, "s1");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->ID, "r2") << "a read on another connection sees the finished write";
}

TEST_F(StoreTest, ListingRunsUsesTheSourceTimeIndex) {
  ASSERT_TRUE(store_);
  auto plan = store_->ExplainListRuns(ctx_);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_FALSE(plan->empty());
  // The first step of the plan must seek in the index by source id, not scan the table. The text
  // is SQLite's own wording together with the index name, so renaming the index breaks this check.
  EXPECT_TRUE(plan->front().find("USING INDEX ix_run_source_time (source_id=?)") != std::string::npos) << plan->front();
}

TEST_F(StoreTest, LatestRunOfASourceWithoutRunsIsNotFoundWithoutError) {
  ASSERT_TRUE(store_);
  auto latest = store_->LatestRun(ctx_, "nothing");
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_FALSE(latest->has_value());
  EXPECT_TRUE(store_->ListRuns(ctx_, "nothing", 0)->empty());
}

TEST_F(StoreTest, UpsertSourceKeepsCreationTimeAndReplacesTheRest) {
  ASSERT_TRUE(store_);
  core::Source first{.ID = "s1",
                     .Name = "Documents",
                     .Paths = {"C:\\Users\\a\\Documents", "D:\\Äpfel"},
                     .PolicyID = "p1",
                     .Exclude = {"*.tmp"},
                     .Retention = {.Latest = 2, .Daily = 7},
                     .LastUSN = 42,
                     .Enabled = true,
                     .CreatedAt = local(2024, 1, 1, 8, 0),
                     .UpdatedAt = local(2024, 1, 1, 8, 0)};
  ASSERT_TRUE(store_->UpsertSource(ctx_, first));
  // Paths, Exclude and Retention are left out on purpose: an upsert must clear them, not keep the
  // earlier values. LastUSN falls from 42 to -7, so the stored number may go down and below zero.
  core::Source second{.ID = "s1",
                      .Name = "Docs",
                      .PolicyID = "p2",
                      .LastUSN = -7,
                      .Enabled = false,
                      .CreatedAt = local(2024, 6, 1, 8, 0),
                      .UpdatedAt = local(2024, 6, 1, 9, 0)};
  ASSERT_TRUE(store_->UpsertSource(ctx_, second));

  auto got = store_->GetSource(ctx_, "s1");
  ASSERT_TRUE(got) << got.error().message();
  core::Source want = second;
  // Creation time is the one field where the first save wins, even though the second save carries
  // a later value.
  want.CreatedAt = first.CreatedAt;
  EXPECT_EQ(*got, want);
  EXPECT_EQ(query(dsn_, "SELECT paths, exclude, enabled, retention FROM source"), (Rows{{"[]", "[]", "0", ""}}))
      << "a source without retention keeps none, not a row of zeros";

  ASSERT_TRUE(store_->UpsertSource(ctx_, first));
  EXPECT_EQ(store_->GetSource(ctx_, "s1")->Paths, first.Paths);
  EXPECT_EQ(store_->GetSource(ctx_, "s1")->Retention, first.Retention) << "the backup worker reads retention from here";
  auto all = store_->ListSources(ctx_);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Exclude, first.Exclude);
}

TEST_F(StoreTest, MissingRowsAndDeletion) {
  ASSERT_TRUE(store_);
  auto src = store_->GetSource(ctx_, "ghost");
  ASSERT_FALSE(src);
  EXPECT_TRUE(src.error().is(kNotFound));
  EXPECT_EQ(src.error().message(), "state: record not found") << "returned as it is, not wrapped";
  EXPECT_TRUE(store_->GetRun(ctx_, "ghost").error().is(kNotFound));
  // Deleting a source that does not exist succeeds, so a delete can be repeated.
  EXPECT_TRUE(store_->DeleteSource(ctx_, "ghost"));

  ASSERT_TRUE(store_->UpsertSource(ctx_, {.ID = "s1", .Name = "Documents"}));
  ASSERT_TRUE(store_->CreateRun(ctx_, sampleRun("r1", "s1", local(2024, 5, 1, 10, 0))));
  ASSERT_TRUE(store_->DeleteSource(ctx_, "s1"));
  EXPECT_TRUE(store_->GetSource(ctx_, "s1").error().is(kNotFound));
  EXPECT_EQ(store_->ListRuns(ctx_, "s1", 0)->size(), 1u) << "a deleted source keeps its runs";
}

TEST_F(StoreTest, StoredListsAndNumbersThatDoNotDecode) {
  ASSERT_TRUE(store_);
  ASSERT_TRUE(store_->UpsertSource(ctx_, {.ID = "s1", .Name = "Documents"}));
  ASSERT_TRUE(store_->CreateRun(ctx_, sampleRun("r1", "s1", local(2024, 5, 1, 10, 0))));
  struct Case {
    const char* name;
    const char* sql;
    std::string wantPrefix;  // empty: reads without error
  };
  // The cases share one row and run in order. Each sets both paths and exclude, which clears the
  // damage of the case before. The retention case must stay last, because no other case resets
  // that column.
  const Case cases[] = {
      {"invalid JSON paths", "UPDATE source SET paths='[\"C:\\', exclude='[]'", "decode paths: "},
      {"paths that are no strings", "UPDATE source SET paths='[1]', exclude='[]'", "decode paths: "},
      {"invalid JSON exclude", "UPDATE source SET paths='[]', exclude='{'", "decode exclude: "},
      {"empty texts are absent lists", "UPDATE source SET paths='', exclude=''", ""},
      {"JSON null is an absent list", "UPDATE source SET paths='null', exclude='null'", ""},
      {"invalid JSON retention", "UPDATE source SET paths='[]', exclude='[]', retention='{\"latest\":'",
       "decode retention: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(dsn_, c.sql);
    auto got = store_->GetSource(ctx_, "s1");
    if (c.wantPrefix.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->Paths.empty());
      EXPECT_TRUE(got->Exclude.empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.wantPrefix)) << got.error().message();
      EXPECT_GT(got.error().message().size(), c.wantPrefix.size()) << "the decoder's message follows";
    }
  }
  // The column has integer affinity, but SQLite keeps text that does not look like a number as
  // text, so the update succeeds and the fault appears on reading.
  exec(dsn_, "UPDATE run SET attempt='abc'");
  auto runs = store_->ListRuns(ctx_, "s1", 0);
  ASSERT_FALSE(runs);
  // The column number counts from 0: id, source_id, state, trigger, then attempt as 4. One
  // unreadable row fails the whole list instead of being skipped.
  EXPECT_EQ(runs.error().message(), R"(scan column 4 ("attempt"): "abc" is no number)");
}

TEST_F(StoreTest, EndedContextFailsTheOperationWithItsError) {
  ASSERT_TRUE(store_);
  Context cancelled = Context::Background().WithCancel();
  // Cancelled before any call, so the result does not depend on timing. Both the write and the
  // read below must notice it, and the error keeps its kind even when the write adds the run's id
  // to the message.
  cancelled.Cancel();
  auto r = store_->CreateRun(cancelled, sampleRun("r1", "s1", Time()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCanceled));
  EXPECT_EQ(r.error().message(), R"(save run "r1": context canceled)");
  EXPECT_TRUE(store_->ListRuns(cancelled, "s1", 0).error().is(kCanceled));
  EXPECT_TRUE(store_->CreateRun(ctx_, sampleRun("r1", "s1", Time()))) << "the connection was given back";
}

TEST_F(StoreTest, ClosedStoreRefusesWork) {
  ASSERT_TRUE(store_);
  ASSERT_TRUE(store_->Close());
  EXPECT_TRUE(store_->Close()) << "closing twice is harmless";
  auto r = store_->UpsertSource(ctx_, {.ID = "s1"});
  ASSERT_FALSE(r);
  // The write names its operation and the source in front of the cause, while the read further
  // down returns the cause alone.
  EXPECT_EQ(r.error().message(), R"(upsert source "s1": database is closed)");
  auto read = store_->ListRuns(ctx_, "s1", 0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "database is closed");
}

TEST(StoreOpen, BadFilesFailAndAreLeftUntouched) {
  testing::TempDir dir;
  // A valid database in rollback-journal mode, so that opening it read-only must fail when
  // the store asks for WAL or records its version, not because the file is unreadable.
  std::string plainDB = PathToUtf8(dir / "plain.db");
  exec(plainDB, "CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  std::string walDB = PathToUtf8(dir / "wal.db");
  exec(walDB, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  std::string readOnlyDB = PathToUtf8(dir / "readonly.db");
  std::filesystem::copy_file(dir / "plain.db", dir / "readonly.db");
  std::filesystem::permissions(dir / "readonly.db", std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::others_read);
  // Finds out whether the account is bound by file permissions at all; an administrator may write
  // regardless. Append mode does not truncate, so the probe leaves the bytes as they are.
  bool modesHonoured = !std::ofstream(dir / "readonly.db", std::ios::app).is_open();
  // The text is longer than a SQLite file header and does not begin with one, so SQLite recognises
  // the file as foreign instead of treating it as an empty new database.
  std::string notDB = PathToUtf8(dir.Write("notes.txt", std::string(8192, 'x') + "this is no database"));

  struct Case {
    const char* name;
    std::string dsn;
    std::string file;  // must keep its bytes
    std::string want;
    bool skip = false;
  };
  const Case cases[] = {
      {"a text file", notDB, notDB, R"(apply "PRAGMA journal_mode=WAL": file is not a database)"},
      {"opened read-only", "file:" + plainDB + "?mode=ro", plainDB,
       R"(apply "PRAGMA journal_mode=WAL": attempt to write a readonly database)"},
      {"a WAL database opened read-only", "file:" + walDB + "?mode=ro", walDB,
       "migrate: attempt to write a readonly database"},
      {"a file without write permission", readOnlyDB, readOnlyDB,
       R"(apply "PRAGMA journal_mode=WAL": attempt to write a readonly database)", !modesHonoured},
      {"a folder that does not exist", PathToUtf8(dir / "missing" / "state.db"), "",
       "open sqlite " + Quote(PathToUtf8(dir / "missing" / "state.db")) + ": unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.skip) {
      std::cout << "skipped \"" << c.name << "\": this account writes files without write permission\n";
      continue;
    }
    // Read before Open, so that even a failed attempt that changed a few bytes is caught. The
    // missing folder has no file to compare; SQLite creates database files but not their folders.
    std::string before = c.file.empty() ? "" : *ReadFile(PathFromUtf8(c.file));
    auto s = Store::Open(c.dsn);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    if (!c.file.empty()) {
      EXPECT_EQ(*ReadFile(PathFromUtf8(c.file)), before);
    }
  }
}

TEST_F(StoreTest, ConcurrentWritersAndAListerNeverFail) {
  ASSERT_TRUE(store_);
  constexpr int kWriters = 8;
  constexpr int kRunsEach = 40;
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> failures{0};
  // Called from several threads, hence the atomic counter. It does not end the thread: a writer
  // that returned early would skip its countdown, and the lister would loop for ever.
  auto fail = [&](const Error& e) {
    ++failures;
    ADD_FAILURE() << e.message();
  };
  // Computed here: glibc's mktime keeps its zone state behind a lock that TSan cannot see.
  const Time base = local(2024, 5, 1, 10, 0);
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop changes it while threads are already
    // running. Each writer keeps to its own source, so the final counts are exact whatever the
    // interleaving.
    threads.emplace_back([&, w] {
      std::string source = "s" + std::to_string(w);
      for (int i = 0; i < kRunsEach; ++i) {
        core::Run r = sampleRun(source + "-" + std::to_string(i), source, base.Add(i * 1min));
        r.State = core::RunState::kQueued;
        // One run costs a create, four updates and a source upsert, so 8 writers with 40 runs each
        // queue 1920 writes on the single writing connection.
        if (auto res = store_->CreateRun(ctx_, r); !res) fail(res.error());
        for (auto st : {core::RunState::kPreparing, core::RunState::kRunning, core::RunState::kFinalizing,
                        core::RunState::kSucceeded}) {
          r.State = st;
          if (auto res = store_->UpdateRun(ctx_, r); !res) fail(res.error());
        }
        if (auto res = store_->UpsertSource(ctx_, {.ID = source, .Name = source, .LastUSN = i}); !res) {
          fail(res.error());
        }
      }
      --writersLeft;
    });
  }
  // Reads until the last writer has counted down, so the lists overlap the writes. It checks for
  // errors only, since the rows it sees depend on timing.
  threads.emplace_back([&] {
    while (writersLeft > 0) {
      for (int w = 0; w < kWriters; ++w) {
        if (auto res = store_->ListRuns(ctx_, "s" + std::to_string(w), 25); !res) fail(res.error());
        if (auto res = store_->LatestRun(ctx_, "s" + std::to_string(w)); !res) fail(res.error());
      }
      if (auto res = store_->ListSources(ctx_); !res) fail(res.error());
    }
  });
  // Destroying a jthread joins it, so all writes are finished before the checks below and the
  // captured locals outlive the threads.
  threads.clear();

  EXPECT_EQ(failures, 0);
  for (int w = 0; w < kWriters; ++w) {
    std::string source = "s" + std::to_string(w);
    auto runs = store_->ListRuns(ctx_, source, 0);
    ASSERT_TRUE(runs) << runs.error().message();
    EXPECT_EQ(runs->size(), static_cast<size_t>(kRunsEach));
    EXPECT_EQ(runs->front().State, core::RunState::kSucceeded);
    // The last pass has i = 39, which is both the LastUSN of the final upsert and the minute
    // offset of the newest run, the one at the front of the list.
    EXPECT_EQ(store_->GetSource(ctx_, source)->LastUSN, kRunsEach - 1);
  }
}

}  // namespace
}  // namespace fh::state::sqlite
