#include "orchestrator/orchestrator.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

#include "base/logger.h"
#include "base/text.h"
#include "engine/fake/fake.h"
#include "orchestrator/fakes.h"
#include "state/sqlite/store.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace fh::orchestrator {
namespace {

using core::ErrorClass;
using core::RunState;

// The SQLite store on a file, with every run write recorded and chosen writes made to fail.
class RecordingStore final : public state::StateStore {
 public:
  // Takes ownership of an opened store. The overrides forward to it, so the tests check what
  // SQLite really keeps and not a model of it.
  explicit RecordingStore(std::unique_ptr<state::sqlite::Store> s) : s_(std::move(s)) {}

  // Read without a lock, like failWrites, so a test sets both before it starts a run.
  bool failCreateRun = false;
  // CreateRun is not affected: the run gets its record, and the writes that follow it are refused.
  bool failWrites = false;  // UpdateRun and UpsertSource

  // The state of every run write, in order.
  std::vector<std::string> States() const {
    // Returns a copy under the lock, because some tests run the backup, and so its writes, on
    // another thread.
    std::lock_guard lock(mu);
    return states_;
  }

  Result<> Close() override { return s_->Close(); }
  // A refused creation returns before it is recorded, so States() stays empty for a run that never
  // got a record.
  Result<> CreateRun(const Context& ctx, core::Run run) override {
    if (failCreateRun) return Error("database is locked");
    record(run);
    return s_->CreateRun(ctx, std::move(run));
  }
  Result<> DeleteSource(const Context& ctx, std::string_view id) override { return s_->DeleteSource(ctx, id); }
  Result<core::Run> GetRun(const Context& ctx, std::string_view id) override { return s_->GetRun(ctx, id); }
  Result<core::Source> GetSource(const Context& ctx, std::string_view id) override { return s_->GetSource(ctx, id); }
  Result<std::optional<core::Run>> LatestRun(const Context& ctx, std::string_view id) override {
    return s_->LatestRun(ctx, id);
  }
  Result<std::vector<core::Run>> ListRuns(const Context& ctx, std::string_view id, int limit) override {
    return s_->ListRuns(ctx, id, limit);
  }
  Result<std::vector<core::Source>> ListSources(const Context& ctx) override { return s_->ListSources(ctx); }
  Result<> UpdateRun(const Context& ctx, core::Run run) override {
    // A write after the run ended would mean the caller's context leaked into persistence.
    if (ctx.Done()) return Error("update run: context already ended");
    // Recorded before the simulated disk error, so States() lists the attempted write even when it
    // is then refused. A write whose context had ended is missing from it, which makes a
    // comparison of the state sequence fail.
    record(run);
    if (failWrites) return Error("disk I/O error");
    return s_->UpdateRun(ctx, std::move(run));
  }
  // Source writes are not part of States(). Failing them here reaches the orchestrator through
  // saveCursor.
  Result<> UpsertSource(const Context& ctx, core::Source src) override {
    if (failWrites) return Error("disk I/O error");
    return s_->UpsertSource(ctx, std::move(src));
  }

 private:
  // Keeps the state's text and not the run, because one run object passes through all its states
  // and the tests compare the path it took.
  void record(const core::Run& r) {
    std::lock_guard lock(mu);
    states_.push_back(r.State.str());
  }
  std::unique_ptr<state::sqlite::Store> s_;
  mutable std::mutex mu;
  std::vector<std::string> states_;
};

// Builds a detector's answer. answer(900, false) lists no change and asks for no full scan, which
// counts as unchanged and skips the engine; answer(900, true) or a listed change leads to a
// backup.
changedet::Result answer(int64_t cursor, bool fullScan, std::vector<changedet::Change> changes = {}) {
  changedet::Result r;
  r.NewCursor = cursor;
  r.FullScanNeeded = fullScan;
  r.Changes = std::move(changes);
  return r;
}

class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = state::sqlite::Store::Open((dir_ / "state.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::make_shared<RecordingStore>(std::move(*s));
    src_.ID = "src-docs";
    src_.Name = "Documents";
    // Two paths, although a run works through the first: detectChanges and saveCursor look at
    // Paths.front(), and the tests expect "/home/ann/docs" as the root.
    src_.Paths = {"/home/ann/docs", "/home/ann/more"};
    src_.Exclude = {"*.tmp"};
    src_.Retention.Daily = 7;
    // The starting cursor. The detectors in these tests answer 900, so a stored 500 means the
    // cursor was kept and 900 means it was saved.
    src_.LastUSN = 500;
    src_.Enabled = true;
    // The source has to be in the store as well as in src_, because saveCursor reads it back by
    // its identifier and writes nothing when it is not found.
    ASSERT_TRUE(store_->UpsertSource(bg_, src_));
  }
  void TearDown() override { (void)store_->Close(); }

  // An orchestrator whose waits are recorded and move the fake clock instead of passing.
  Deps deps(std::shared_ptr<changedet::Detector> detector = nullptr) {
    // Copies the shared pointers as they are at this moment. A session_ or notifier_ replaced
    // later would not reach an orchestrator that is already built.
    Deps d;
    d.Session = session_;
    d.Snapshot = provider_;
    d.State = store_;
    d.Notifier = notifier_;
    d.Detector = std::move(detector);
    d.Throttle.MaxMbps = 20;
    d.Compression = {"zstd", "fast"};
    d.ClientID = clientID_;
    return d;
  }

  // Fills in the wait and the identifiers only where the test left them empty, but sets the clock
  // in every case, so that the orchestrator and the test read the same time.
  std::unique_ptr<Orchestrator> make(std::shared_ptr<changedet::Detector> detector = nullptr, Options opts = {}) {
    Deps d = deps(std::move(detector));
    if (!opts.Sleep) {
      opts.Sleep = [this](const Context&, Duration w) {
        waits_.push_back(w);
        // Moving the clock by the wait makes the back-off show in the run's times: one failure
        // before a success gives a run that took 5 seconds, though the test itself does not wait.
        clock_.Advance(w);
      };
    }
    // The counter belongs to the fixture, so the first run of a test is "run-1" and the numbers go
    // on across several make() calls within that test.
    if (!opts.NewID) opts.NewID = [this] { return "run-" + std::to_string(++ids_); };
    opts.Clock = &clock_;
    return std::make_unique<Orchestrator>(std::move(d), std::move(opts));
  }

  // Passes 0 as the limit and expects the whole list back: the identifier test counts three runs
  // through it. A failed read is reported and gives an empty list, so callers can go on to check
  // the size.
  std::vector<core::Run> runs() {
    auto r = store_->ListRuns(bg_, src_.ID, 0);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<core::Run>{};
  }
  int64_t savedCursor() {
    auto s = store_->GetSource(bg_, src_.ID);
    EXPECT_TRUE(s) << s.error().message();
    // -1 matches neither the old cursor nor the new one, so the caller's comparison fails too when
    // the source cannot be read.
    return s ? s->LastUSN : -1;
  }
  // Queues failures that successive engine calls take in order. An attempt that fails at the
  // snapshot does not call the engine and so uses none of them.
  void scriptFailures(int n, std::string_view cls) {
    for (int i = 0; i < n; ++i)
      session_->Script(engine::fake::Session::Failure("kopia snapshot create: exit status 1", cls));
  }

  const Context bg_ = Context::Background();
  fh::testing::TempDir dir_;
  // A fixed start, moved only by an explicit Advance, lets the tests compare times for equality.
  fh::testing::FakeClock clock_{Time::FromUnix(1'700'000'000)};
  std::shared_ptr<RecordingStore> store_;
  std::shared_ptr<engine::fake::Session> session_ = std::make_shared<engine::fake::Session>();
  std::shared_ptr<fakes::Provider> provider_ = std::make_shared<fakes::Provider>();
  std::shared_ptr<fakes::Notifier> notifier_ = std::make_shared<fakes::Notifier>();
  std::string clientID_ = "client-7";
  core::Source src_;
  // Filled on the thread that runs RunBackup. A test that loops over cases and checks the waits
  // has to clear it for each case.
  std::vector<Duration> waits_;
  int ids_ = 0;
};

// One attempt without trouble gives five writes: CreateRun with "QUEUED", three saves in
// attempt(), and finish() with "SUCCEEDED".
TEST_F(OrchestratorTest, SuccessRecordsEveryStateAndTheEngineResult) {
  auto s = engine::fake::Session::Success("snap-42");
  s.Result.BytesScanned = 1000;
  s.Result.BytesUploaded = 400;
  s.Result.FilesNew = 3;
  session_->Script(s);
  auto o = make();

  auto out = o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kManual), src_);

  ASSERT_FALSE(out.Err) << out.Err->message();
  EXPECT_EQ(store_->States(), (std::vector<std::string>{"QUEUED", "PREPARING", "RUNNING", "FINALIZING", "SUCCEEDED"}));
  auto rs = runs();
  ASSERT_EQ(rs.size(), 1u);
  // The returned run must equal the stored one, so a field changed after finish() has written the
  // record would show up here.
  EXPECT_EQ(rs[0], out.Run);
  EXPECT_EQ(rs[0].State, RunState::kSucceeded);
  EXPECT_EQ(rs[0].Trigger, core::RunTrigger::kManual);
  EXPECT_EQ(rs[0].Attempt, 1);
  EXPECT_EQ(rs[0].SnapshotID, "snap-42");
  EXPECT_EQ(rs[0].BytesScanned, 1000);
  EXPECT_EQ(rs[0].BytesUploaded, 400);
  EXPECT_EQ(rs[0].FilesNew, 3);
  EXPECT_TRUE(rs[0].ErrorClass.empty());
  EXPECT_FALSE(rs[0].FinishedAt.IsZero());
  EXPECT_EQ(provider_->Taken(), 1);
  EXPECT_EQ(provider_->Released(), 1);
  // A success that skipped nothing is silent: alertSkipped returns early when FilesSkipped is 0.
  EXPECT_TRUE(notifier_->Events().empty());
  // The live entry is removed when runEngine returns, so progress is gone once the run has ended.
  EXPECT_FALSE(o->Progress(src_.ID));
}

TEST_F(OrchestratorTest, RequestCarriesTheSourceTheSnapshotRootAndTheCurrentThrottle) {
  struct Case {
    const char* name;
    std::string clientID;
    std::string wantClient;
  };
  const Case kCases[] = {
      {"machine identifier", "client-7", "client-7"},
      {"no machine identifier: the source's", "", "src-docs"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, so that Requests() holds this case's single request.
    session_ = std::make_shared<engine::fake::Session>();
    clientID_ = c.clientID;
    session_->Script(engine::fake::Session::Success("snap-1"));
    auto o = make();
    core::Throttle t{5, 2, "low"};
    // Set after construction and before the run. A request still carrying the throttle from deps()
    // would mean that attempt() used the starting value instead of the current one.
    o->SetThrottle(t);

    auto out = o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_);
    ASSERT_FALSE(out.Err);
    auto reqs = session_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].ClientID, c.wantClient);
    EXPECT_EQ(reqs[0].SourceID, "src-docs");
    EXPECT_EQ(reqs[0].SourceName, "Documents");
    EXPECT_EQ(reqs[0].Root, "/home/ann/docs");  // the snapshot's root: the first path
    // attempt() fills Root and leaves Paths alone, so the source's second path does not reach the
    // engine.
    EXPECT_TRUE(reqs[0].Paths.empty());
    EXPECT_EQ(reqs[0].Exclude, src_.Exclude);
    EXPECT_EQ(reqs[0].Retention, src_.Retention);
    EXPECT_EQ(reqs[0].Throttle, t);
    EXPECT_EQ(reqs[0].Compression, (core::Compression{"zstd", "fast"}));
    // Identity must name the same owner as the request, including the fallback to the source's ID;
    // both get the client identifier from clientID().
    auto id = o->Identity(src_);
    EXPECT_EQ(id.ClientID, c.wantClient);
    EXPECT_EQ(id.SourceID, "src-docs");
    EXPECT_EQ(id.SourceName, "Documents");
  }
}

TEST_F(OrchestratorTest, RetryableFailuresAreRetriedWithDoublingWaits) {
  // Four failures and a success use up exactly the default five attempts. One more failure would
  // end the run as failed.
  scriptFailures(4, ErrorClass::kTransient);
  session_->Script(engine::fake::Session::Success("snap-5"));
  auto o = make();

  auto out = o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_);

  ASSERT_FALSE(out.Err) << out.Err->message();
  // Backoff for attempts 1 to 4: 5 s × 1, 2, 4 and 8. No wait follows the fifth attempt, which
  // succeeds.
  EXPECT_EQ(waits_, (std::vector<Duration>{5s, 10s, 20s, 40s}));
  EXPECT_EQ(session_->Requests().size(), 5u);
  auto rs = runs();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].State, RunState::kSucceeded);
  EXPECT_EQ(rs[0].Attempt, 5);
  // The run still carries the class and text of the fourth failure when the fifth attempt starts;
  // succeeded() has to clear them.
  EXPECT_TRUE(rs[0].ErrorClass.empty());
  EXPECT_TRUE(rs[0].ErrorDetail.empty());
  std::vector<std::string> want{"QUEUED"};
  // A failed attempt has no "FINALIZING", because attempt() saves that state only when the engine
  // returned no error. That makes 1 + 4 × 3 + 4 = 17 writes in all.
  for (int i = 0; i < 4; ++i) want.insert(want.end(), {"PREPARING", "RUNNING", "RETRY_WAIT"});
  want.insert(want.end(), {"PREPARING", "RUNNING", "FINALIZING", "SUCCEEDED"});
  EXPECT_EQ(store_->States(), want);
  // Each attempt takes its own shadow copy and releases it before the back-off wait, so five
  // attempts take and release five.
  EXPECT_EQ(provider_->Taken(), 5);
  EXPECT_EQ(provider_->Released(), 5);
  // A failure that is going to be retried sends no alert; alertFailure is called when the run
  // gives up.
  EXPECT_TRUE(notifier_->Events().empty());
}

// Collects what the process's logger writes while it lives.
class CapturedLog final : public Writer {
 public:
  // Remembers the current writer and flags but does not redirect the output: the logger wants a
  // shared_ptr, which does not exist yet while the object is being constructed, so the test calls
  // SetOutput afterwards. The flags go to 0 so that the text can be compared as a whole.
  CapturedLog() : saved_(StdLogger().Output()), flags_(StdLogger().Flags()) { StdLogger().SetFlags(0); }
  ~CapturedLog() override {
    StdLogger().SetOutput(saved_);
    StdLogger().SetFlags(flags_);
  }
  // Reports the full length as written, since the text is kept in memory and nothing is cut short.
  Result<size_t> Write(std::string_view b) override {
    std::lock_guard lock(mu);
    text_ += b;
    return b.size();
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text_;
  }

 private:
  std::shared_ptr<Writer> saved_;
  int flags_;
  std::mutex mu;
  std::string text_;
};

TEST_F(OrchestratorTest, RetryAndSuccessAreOneLogLineEach) {
  // Created before SetOutput, so that saved_ holds the writer in use until now and not this one.
  auto log = std::make_shared<CapturedLog>();
  StdLogger().SetOutput(log);
  // The line break, the indentation and the closing line break must not reach the log as they are:
  // notify::OneLine joins the two lines with " | " and drops the end.
  session_->Script(engine::fake::Session::Failure("kopia snapshot create: exit status 1: first line\n  second line\n",
                                                  ErrorClass::kTransient));
  auto ok = engine::fake::Session::Success("k5f3");
  ok.Result.BytesScanned = 1'500'000;
  // 2048 bytes print as "2.0 kB" and not as "2 KiB", because HumanBytes divides by 1000: 2048 /
  // 1000 = 2.048.
  ok.Result.BytesUploaded = 2'048;
  ok.Result.FilesNew = 3;
  session_->Script(ok);
  auto o = make();

  auto out = o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_);
  ASSERT_FALSE(out.Err) << out.Err->message();
  // The "took 5s" is the back-off wait alone; nothing else moves the clock between StartedAt and
  // FinishedAt.
  EXPECT_EQ(log->Text(),
            "Fernhollow: backup of \"Documents\" failed on attempt 1 of 5 (transient); trying again in 5s: kopia "
            "snapshot create: exit status 1: first line | second line\n"
            "Fernhollow: backup of \"Documents\" succeeded: snapshot k5f3, 1.5 MB scanned, 2.0 kB uploaded, 3 new "
            "file(s), took 5s\n");
}

TEST(HumanBytes, DecimalUnitsWithOneDecimal) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // 999 is the last value printed as bytes. 1'250'000 becomes exactly 1.25 after two divisions,
  // and the tie is rounded to the even digit, which gives 1.2 and not 1.3. 3 × 10^18 takes six
  // divisions and ends at "EB", the last unit in the table.
  const Case kCases[] = {{0, "0 B"},
                         {999, "999 B"},
                         {1000, "1.0 kB"},
                         {1'250'000, "1.2 MB"},
                         {int64_t{3} * 1000 * 1000 * 1000 * 1000 * 1000 * 1000, "3.0 EB"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HumanBytes(c.n), c.want);
  }
}

TEST_F(OrchestratorTest, FinalFailureIsRecordedAndAlerted) {
  struct Case {
    const char* name;
    // The length of this list is also the expected number of engine calls, because each failure
    // takes one call.
    std::vector<std::string> classes;  // one failure per attempt
    int attempts;
    std::vector<Duration> waits;
  };
  // Two rules end a run: a class that is not retryable ends it at once, whatever attempt it is,
  // and a retryable one ends it at the fifth attempt. A class the code does not know counts as not
  // retryable. Five attempts have four waits between them.
  const Case kCases[] = {
      {"permanent at once", {"permanent"}, 1, {}},
      {"capacity at once", {"capacity"}, 1, {}},
      {"unknown class is not retried", {"quota-exceeded"}, 1, {}},
      {"unreachable then permanent", {"unreachable", "permanent"}, 2, {5s}},
      {"five retryable failures",
       {"transient", "unreachable", "repository-missing", "transient", "transient"},
       5,
       {5s, 10s, 20s, 40s}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    session_ = std::make_shared<engine::fake::Session>();
    notifier_ = std::make_shared<fakes::Notifier>();
    // The fixture lives for the whole loop, so waits from an earlier case would otherwise be
    // counted in this one.
    waits_.clear();
    for (const auto& cls : c.classes)
      session_->Script(engine::fake::Session::Failure("kopia snapshot create: boom", cls));
    auto o = make();

    auto out = o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_);

    ASSERT_TRUE(out.Err);
    // An engine error comes back without a prefix, unlike a snapshot failure, which attempt()
    // wraps with "snapshot".
    EXPECT_EQ(out.Err->message(), "kopia snapshot create: boom");
    EXPECT_EQ(waits_, c.waits);
    EXPECT_EQ(session_->Requests().size(), c.classes.size());
    auto stored = store_->GetRun(bg_, out.Run.ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, out.Run);
    EXPECT_EQ(stored->State, RunState::kFailed);
    EXPECT_EQ(stored->Attempt, c.attempts);
    // The record carries the class of the last attempt: "unreachable" followed by "permanent" is
    // stored as "permanent".
    EXPECT_EQ(stored->ErrorClass.str(), c.classes.back());
    EXPECT_EQ(stored->ErrorDetail, "kopia snapshot create: boom");
    EXPECT_FALSE(stored->FinishedAt.IsZero());
    auto ev = notifier_->Events();
    // One alert per run and not one per attempt, even after five failures.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].Kind, notify::Kind::kBackupFailed);
    EXPECT_EQ(ev[0].Severity, notify::Severity::kHigh);
    EXPECT_EQ(ev[0].Title, "Backup failed: Documents");
    EXPECT_EQ(ev[0].Detail,
              fmt::format("attempts={} class={} detail=kopia snapshot create: boom", c.attempts, c.classes.back()));
    // provider_ is shared by all the cases, so these are running totals; they must balance after
    // each case.
    EXPECT_EQ(provider_->Taken(), provider_->Released());
  }
}

TEST_F(OrchestratorTest, BackoffDoublesFromTheBaseUpToTheCap) {
  const RetryConfig cfg;  // the agent's: 5 s doubling, at most 30 minutes
  struct Case {
    int attempt;
    Duration want;
  };
  // Attempt 9 gives 5 s × 2^8 = 1280 s, still under the cap of 1800 s. Attempt 10 would give 2560
  // s and is cut to 30 minutes. Attempt 200 is far beyond what a 64-bit count can hold, so it
  // checks that the cap is applied before the conversion to an integer.
  const Case kCases[] = {{1, 5s}, {2, 10s}, {3, 20s}, {4, 40s}, {9, 1280s}, {10, 30min}, {200, 30min}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(Backoff(cfg, c.attempt), c.want);
  }
}

TEST_F(OrchestratorTest, SnapshotFailureIsATransientAttempt) {
  // Fails the first snapshot; the second attempt gets one and reaches the engine.
  provider_->FailNext(1, Error("vss: source \"\\\\\\\\nas\\\\docs\" has no volume"));
  session_->Script(engine::fake::Session::Success("snap-2"));
  auto o = make();

  auto out = o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_);

  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Run.Attempt, 2);
  EXPECT_EQ(waits_, (std::vector<Duration>{5s}));
  EXPECT_EQ(session_->Requests().size(), 1u);  // the failed attempt never reached the engine
  // The first attempt goes from "PREPARING" straight to "RETRY_WAIT": attempt() returns before it
  // saves "RUNNING" when there is no snapshot.
  EXPECT_EQ(store_->States(), (std::vector<std::string>{"QUEUED", "PREPARING", "RETRY_WAIT", "PREPARING", "RUNNING",
                                                        "FINALIZING", "SUCCEEDED"}));
  // The failed call handed out no shadow copy, so there is a single one to release.
  EXPECT_EQ(provider_->Released(), 1);

  // Every attempt failing to snapshot ends with the snapshot error as the run's detail.
  provider_->FailNext(5, Error("no shadow copy"));
  // No engine result is scripted for this second run, because none of its five attempts gets past
  // the snapshot.
  out = o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Run.ErrorClass, ErrorClass::kTransient);
  // The prefix comes from wrap() in attempt() and tells the reader of the record that the engine
  // was not at fault.
  EXPECT_EQ(out.Run.ErrorDetail, "snapshot: no shadow copy");
  EXPECT_EQ(out.Run.Attempt, 5);
}

TEST_F(OrchestratorTest, FailedRunCreationEndsBeforeAnyAttempt) {
  store_->failCreateRun = true;
  auto o = make();

  auto out = o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_);

  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->message(), "create run: database is locked");
  // The run goes back to the caller as it was built. Without a record there is nothing to update,
  // so RunBackup makes no attempt and sends no alert.
  EXPECT_EQ(out.Run.State, RunState::kQueued);
  EXPECT_TRUE(session_->Requests().empty());
  EXPECT_EQ(provider_->Taken(), 0);
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(notifier_->Events().empty());
}

TEST_F(OrchestratorTest, StoreAndNotifierFailuresDoNotFailTheRun) {
  auto s = engine::fake::Session::Success("snap-3");
  // A skipped file makes alertSkipped send an event, which is needed to reach the failing notifier
  // in a run that succeeds.
  s.Result.SkippedCount = 1;
  s.Result.Skipped = {{"/home/ann/docs/locked.pst", "access denied"}};
  session_->Script(s);
  // Creation still works, as it must here: a failed CreateRun would end the run with an error,
  // while failed updates are ignored.
  store_->failWrites = true;
  notifier_->Fail = Error("event log full");
  auto o = make();

  auto out = o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_);

  ASSERT_FALSE(out.Err);
  // Checked on the returned run and not on the stored one, whose updates were all refused and
  // which still says "QUEUED".
  EXPECT_EQ(out.Run.State, RunState::kSucceeded);
  EXPECT_EQ(notifier_->Events().size(), 1u);
}

TEST_F(OrchestratorTest, SkippedFilesAreDetailedAndAlerted) {
  struct Case {
    const char* name;
    int64_t count;
    std::vector<engine::SkippedFile> listed;
    std::string title;
    std::string detail;
  };
  // The first case covers the singular "1 file" in the title. The second has a file without a
  // reason, shown as its path alone, and counts 3 files while listing 2, so the rest is 3 - 2 = 1.
  const Case kCases[] = {
      {"exactly one file",
       1,
       {{"/home/ann/docs/a.pst", "access denied"}},
       "Backup completed, 1 file skipped: Documents",
       "/home/ann/docs/a.pst: access denied"},
      {"reason missing, more counted than listed",
       3,
       {{"/home/ann/docs/a", ""}, {"/home/ann/docs/b", "in use"}},
       "Backup completed, 3 files skipped: Documents",
       "/home/ann/docs/a\n/home/ann/docs/b: in use\n... and 1 more"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    session_ = std::make_shared<engine::fake::Session>();
    notifier_ = std::make_shared<fakes::Notifier>();
    auto s = engine::fake::Session::Success("snap-9");
    s.Result.SkippedCount = c.count;
    s.Result.Skipped = c.listed;
    session_->Script(s);
    auto o = make();

    auto out = o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_);

    ASSERT_FALSE(out.Err);
    auto stored = store_->GetRun(bg_, out.Run.ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->State, RunState::kSucceeded);
    EXPECT_EQ(stored->FilesSkipped, c.count);
    EXPECT_EQ(stored->SkippedDetail, c.detail);
    auto ev = notifier_->Events();
    ASSERT_EQ(ev.size(), 1u);
    // Left empty on purpose of the code path: alertSkipped sets a severity but no kind, whereas
    // alertFailure marks its event as kBackupFailed.
    EXPECT_TRUE(ev[0].Kind.empty());
    EXPECT_EQ(ev[0].Severity, notify::Severity::kMedium);
    EXPECT_EQ(ev[0].Title, c.title);
    EXPECT_EQ(ev[0].Detail, c.detail);
  }
}

TEST(SkippedDetail, ListsTheFirstTwentyAndCountsTheRest) {
  struct Case {
    const char* name;
    int64_t count;
    int listed;
    size_t wantLines;
    std::string wantFirst;
    std::string wantLast;
  };
  // The remainder is taken from the count and not from the list: with 25 listed of 30, 20 lines
  // are printed and 30 - 20 = 10 are left, so there are 21 lines. With 20 of 20 no closing line is
  // added. With nothing listed, the closing line stands alone and has no line break before it.
  const Case kCases[] = {
      {"nothing skipped", 0, 0, 0, "", ""},
      {"25 listed of 30 counted", 30, 25, 21, "/f0: locked", "... and 10 more"},
      {"20 listed of 20", 20, 20, 20, "/f0: locked", "/f19: locked"},
      {"counted but none listed", 3, 0, 1, "... and 3 more", "... and 3 more"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    engine::Outcome r;
    r.SkippedCount = c.count;
    for (int i = 0; i < c.listed; ++i) r.Skipped.push_back({fmt::format("/f{}", i), "locked"});
    std::string d = SkippedDetail(r);
    if (c.wantLines == 0) {
      EXPECT_EQ(d, "");
      continue;
    }
    auto lines = Split(d, "\n");
    ASSERT_EQ(lines.size(), c.wantLines);
    EXPECT_EQ(lines.front(), c.wantFirst);
    EXPECT_EQ(lines.back(), c.wantLast);
  }
}

TEST_F(OrchestratorTest, UnchangedSourceIsRecordedWithoutTheEngine) {
  core::Run prev;
  prev.ID = "run-prev";
  prev.SourceID = src_.ID;
  prev.State = RunState::kSucceeded;
  prev.Trigger = core::RunTrigger::kSchedule;
  prev.Attempt = 1;
  prev.SnapshotID = "snap-prev";
  prev.StartedAt = prev.UpdatedAt = prev.FinishedAt = clock_.Now().Add(-1h);
  ASSERT_TRUE(store_->CreateRun(bg_, prev));
  // No changes and no full scan needed. FullBackupEvery is zero by default, so no backup is forced
  // and the run takes the path without the engine.
  auto det = std::make_shared<fakes::Detector>(answer(900, false));
  auto o = make(det);

  auto out = o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kCatchup), src_);

  ASSERT_FALSE(out.Err);
  ASSERT_EQ(det->Calls().size(), 1u);
  EXPECT_EQ(det->Calls()[0].Root, "/home/ann/docs");
  // The cursor handed to the detector is the LastUSN of the source that the caller passed in.
  EXPECT_EQ(det->Calls()[0].Cursor, 500);
  EXPECT_TRUE(session_->Requests().empty());
  EXPECT_EQ(provider_->Taken(), 0);
  auto stored = store_->GetRun(bg_, out.Run.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, RunState::kSucceeded);
  EXPECT_EQ(stored->Trigger, core::RunTrigger::kCatchup);
  // Attempt 0 marks a run that did not call the engine; fullBackupDue uses it to pass over such
  // runs.
  EXPECT_EQ(stored->Attempt, 0);
  // Taken over from the latest run, so that the new record still leads to a snapshot that can be
  // restored.
  EXPECT_EQ(stored->SnapshotID, "snap-prev");
  EXPECT_EQ(stored->StartedAt, clock_.Now());
  EXPECT_EQ(stored->FinishedAt, clock_.Now());
  // The cursor moves on even though nothing was backed up, because the detector found nothing
  // between 500 and 900.
  EXPECT_EQ(savedCursor(), 900);
  auto ev = notifier_->Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].Kind.empty());
  EXPECT_EQ(ev[0].Severity, notify::Severity::kInfo);
  EXPECT_EQ(ev[0].Title, "Backup skipped — no changes");
  EXPECT_EQ(ev[0].Detail, "Documents");
}

TEST_F(OrchestratorTest, UnchangedSourceAfterAFailedRunPointsAtTheLastSnapshot) {
  core::Run ok;
  ok.ID = "run-ok";
  ok.SourceID = src_.ID;
  ok.State = RunState::kSucceeded;
  ok.SnapshotID = "snap-ok";
  ok.StartedAt = clock_.Now().Add(-2h);
  core::Run failed = ok;
  failed.ID = "run-failed";
  failed.State = RunState::kFailed;
  // The newest run names no snapshot, as after a backup that failed before it made one.
  failed.SnapshotID.clear();
  failed.StartedAt = clock_.Now().Add(-1h);
  ASSERT_TRUE(store_->CreateRun(bg_, ok));
  ASSERT_TRUE(store_->CreateRun(bg_, failed));
  auto o = make(std::make_shared<fakes::Detector>(answer(900, false)));

  auto out = o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_);

  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Run.Attempt, 0);
  // LatestRun gives the failed run with its empty snapshot, so recordNoChange goes through the
  // list of runs and takes the first one that names a snapshot.
  EXPECT_EQ(out.Run.SnapshotID, "snap-ok");
}

TEST_F(OrchestratorTest, UnchangedSourceIsBackedUpWhenItsLastRealBackupIsOldEnough) {
  struct Case {
    const char* name;
    Duration every;
    std::optional<Duration> realBackupAgo;  // none: only runs without changes on record
    bool wantEngine;
  };
  // The limit is inclusive: a backup finished exactly 24 hours ago is due. Without a real backup
  // on record one is due as well, and an interval of zero turns the rule off however old the last
  // backup is.
  const Case cases[] = {
      {"a real backup an hour ago", 24h, 1h, false},
      {"the last real backup a day ago", 24h, 24h, true},
      {"no real backup among the runs", 24h, std::nullopt, true},
      {"never forced", Duration::zero(), 48h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so that the real backup of an earlier case cannot be found in the
    // history of this one.
    store_ = std::make_shared<RecordingStore>(std::move(*state::sqlite::Store::Open(":memory:")));
    ASSERT_TRUE(store_->UpsertSource(bg_, src_));
    core::Run real;
    real.ID = "run-real";
    real.SourceID = src_.ID;
    real.State = RunState::kSucceeded;
    real.Attempt = 1;
    real.SnapshotID = "snap-real";
    if (c.realBackupAgo) {
      real.StartedAt = real.UpdatedAt = real.FinishedAt = clock_.Now().Add(-*c.realBackupAgo);
      ASSERT_TRUE(store_->CreateRun(bg_, real));
    }
    // Ten minutes old and successful, but with attempt 0. If fullBackupDue counted it as a backup,
    // the second and third cases would wrongly look recent.
    core::Run quiet = real;  // a newer run that found nothing changed
    quiet.ID = "run-quiet";
    quiet.Attempt = 0;
    quiet.StartedAt = quiet.UpdatedAt = quiet.FinishedAt = clock_.Now().Add(-10min);
    ASSERT_TRUE(store_->CreateRun(bg_, quiet));
    session_ = std::make_shared<engine::fake::Session>();
    // Scripted in each case, also where no engine call is expected; the request count below then
    // tells whether it was used.
    session_->Script(engine::fake::Session::Success("snap-new"));
    Options opts;
    opts.FullBackupEvery = c.every;
    auto o = make(std::make_shared<fakes::Detector>(answer(900, false)), std::move(opts));

    auto out = o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_);

    ASSERT_FALSE(out.Err);
    EXPECT_EQ(session_->Requests().size(), c.wantEngine ? 1u : 0u);
    EXPECT_EQ(out.Run.Attempt, c.wantEngine ? 1 : 0);
    EXPECT_EQ(out.Run.SnapshotID, c.wantEngine ? "snap-new" : "snap-real");
    // Saved on both paths: recordNoChange writes it directly, and a forced backup keeps the
    // detector's cursor because RunBackup resets only the unchanged flag.
    EXPECT_EQ(savedCursor(), 900);
  }
}

TEST_F(OrchestratorTest, CursorIsSavedOnlyAfterABackupThatSkippedNothing) {
  struct Case {
    const char* name;
    std::optional<changedet::Result> detector;  // none: no detector at all
    bool detectorFails;
    int64_t skipped;
    int64_t wantCursor;
  };
  // The cursor moves to 900 only when the detector gave one and no file was skipped. After a
  // skipped file it stays at 500, so that the next check still reports the changes since then. A
  // failing detector gives no cursor but does not stop the backup.
  const Case kCases[] = {
      {"full scan asked, nothing skipped", answer(900, true), false, 0, 900},
      {"changes listed, nothing skipped", answer(900, false, {{"/home/ann/docs/x", false}}), false, 0, 900},
      {"full scan asked, a file skipped", answer(900, true), false, 1, 500},
      {"detector failed", std::nullopt, true, 0, 500},
      {"no detector", std::nullopt, false, 0, 500},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->UpsertSource(bg_, src_));  // back to cursor 500
    session_ = std::make_shared<engine::fake::Session>();
    auto s = engine::fake::Session::Success("snap-1");
    // The count alone decides about the cursor; no skipped file needs to be listed.
    s.Result.SkippedCount = c.skipped;
    session_->Script(s);
    std::shared_ptr<changedet::Detector> det;
    if (c.detector) det = std::make_shared<fakes::Detector>(*c.detector);
    if (c.detectorFails) det = std::make_shared<fakes::Detector>(Error("journal: access denied"));
    auto o = make(det);

    auto out = o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_);

    ASSERT_FALSE(out.Err);
    // All five cases ran the engine once, so the difference in the cursor does not come from a
    // skipped backup.
    EXPECT_EQ(out.Run.Attempt, 1);
    EXPECT_EQ(session_->Requests().size(), 1u);
    EXPECT_EQ(savedCursor(), c.wantCursor);
  }
}

TEST_F(OrchestratorTest, FailedBackupKeepsTheOldCursor) {
  // A permanent failure ends the run after one attempt, so one scripted result is enough.
  scriptFailures(1, ErrorClass::kPermanent);
  auto o = make(std::make_shared<fakes::Detector>(answer(900, true)));
  auto out = o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_);
  ASSERT_TRUE(out.Err);
  // A failed run does not go through succeeded(), so the 900 from the detector is dropped and the
  // same changes are found again next time.
  EXPECT_EQ(savedCursor(), 500);
}

TEST_F(OrchestratorTest, CursorIsNotWrittenOntoASourceChangedDuringTheBackup) {
  struct Case {
    const char* name;
    bool removed;
    std::string newPath;
  };
  const Case kCases[] = {
      {"source removed", true, ""},
      {"source moved to another folder", false, "/srv/elsewhere"},
      {"retention edited, same folder", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Puts back the source that the case before removed or edited, with its cursor at 500.
    ASSERT_TRUE(store_->UpsertSource(bg_, src_));
    session_ = std::make_shared<engine::fake::Session>();
    auto s = engine::fake::Session::Success("snap-1");
    // Holds the engine call open, so that the edit falls between the detector's answer and
    // saveCursor.
    s.Hold = true;
    session_->Script(s);
    auto o = make(std::make_shared<fakes::Detector>(answer(900, true)));
    auto run = std::async(std::launch::async,
                          [&] { return o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_); });
    // By the time the session holds the backup, detectChanges has already returned 900 for the old
    // folder. Editing earlier would not test the overlap.
    ASSERT_TRUE(session_->AwaitHeld());
    if (c.removed) {
      ASSERT_TRUE(store_->DeleteSource(bg_, src_.ID));
    } else if (c.newPath.empty()) {
      // Works on a copy: the backup thread holds a reference to src_, which therefore must not
      // change while it runs.
      core::Source edited = src_;
      edited.Retention = {.Latest = 3};
      ASSERT_TRUE(store_->UpsertSource(bg_, edited));
    } else {
      core::Source moved = src_;
      moved.Paths = {c.newPath};
      moved.Name = "Moved";
      ASSERT_TRUE(store_->UpsertSource(bg_, moved));
    }
    session_->Resume();
    auto out = run.get();
    ASSERT_FALSE(out.Err);

    auto now = store_->GetSource(bg_, src_.ID);
    if (c.removed) {
      ASSERT_FALSE(now);
      EXPECT_TRUE(now.error().is(state::kNotFound));
    } else if (c.newPath.empty()) {
      ASSERT_TRUE(now);
      EXPECT_EQ(now->LastUSN, 900) << "same folder: the new cursor is saved";
      EXPECT_EQ(now->Retention, (core::RetentionPolicy{.Latest = 3})) << "the edit is kept";
    } else {
      ASSERT_TRUE(now);
      EXPECT_EQ(now->Paths, std::vector<std::string>{c.newPath});
      EXPECT_EQ(now->Name, "Moved");
      // The 500 came with the edited copy. The cursor 900 was taken for the old folder, and
      // saveCursor drops it because the first paths differ.
      EXPECT_EQ(now->LastUSN, 500);
    }
  }
}

TEST_F(OrchestratorTest, LiveProgressIsVisibleWhileTheEngineRuns) {
  auto s = engine::fake::Session::Success("snap-1");
  engine::Progress first;
  first.Phase = core::RunState(RunState::kRunning);
  first.Percent = 40;
  first.BytesDone = 100;
  first.BytesTotal = 250;
  first.Remaining = 90s;
  engine::Progress second;  // a zero never erases a known value
  second.BytesDone = 200;
  second.BytesUploaded = 50;
  second.CurrentPath = "/home/ann/docs/big.iso";
  s.Progress = {first, second};
  s.Hold = true;
  session_->Script(s);
  auto o = make();
  const Time started = clock_.Now();

  auto run = std::async(std::launch::async,
                        [&] { return o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_); });
  ASSERT_TRUE(session_->AwaitHeld());
  // Moves the clock after the start, so that the check of StartedAt below can tell the start time
  // from the current time. One second is far below the default stall timeout of 15 minutes.
  clock_.Advance(1s);
  auto p = o->Progress(src_.ID);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->RunID, "run-1");
  EXPECT_EQ(p->SourceID, src_.ID);
  EXPECT_EQ(p->Phase, RunState::kRunning);
  // Percent, BytesTotal and Remaining come from the first update. The second one left them at
  // zero, which liveProgress::update takes as unknown; BytesDone went from 100 to 200.
  EXPECT_EQ(p->Percent, 40);
  EXPECT_EQ(p->BytesDone, 200);
  EXPECT_EQ(p->BytesTotal, 250);
  EXPECT_EQ(p->BytesUploaded, 50);
  EXPECT_EQ(p->Remaining, 90s);
  EXPECT_EQ(p->StartedAt, started);
  EXPECT_FALSE(o->Progress("src-other"));
  auto rec = store_->GetRun(bg_, "run-1");
  ASSERT_TRUE(rec);
  // While the engine runs, the stored record says only "RUNNING"; the moving figures are kept in
  // memory.
  EXPECT_EQ(rec->State, RunState::kRunning);
  EXPECT_EQ(rec->Attempt, 1);

  session_->Resume();
  auto out = run.get();
  ASSERT_FALSE(out.Err);
  EXPECT_FALSE(o->Progress(src_.ID));
}

TEST_F(OrchestratorTest, CancelDuringTheEngineCallEndsTheRunRecorded) {
  auto s = engine::fake::Session::Success("never");
  s.Hold = true;
  session_->Script(s);
  auto o = make();
  // A context that can be cancelled, derived from the background one, stands for the agent's
  // shutdown. The checks afterwards use bg_, which stays alive.
  const Context ctx = bg_.WithCancel();

  auto run = std::async(std::launch::async,
                        [&] { return o->RunBackup(ctx, core::RunTrigger(core::RunTrigger::kSchedule), src_); });
  ASSERT_TRUE(session_->AwaitHeld());
  ctx.Cancel();
  auto out = run.get();

  ASSERT_TRUE(out.Err);
  // RunBackup looks at the context before it looks at the engine's error, so the caller gets
  // kStopped and not whatever the engine reported about being ended.
  EXPECT_TRUE(out.Err->is(kStopped)) << out.Err->message();
  auto stored = store_->GetRun(bg_, out.Run.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, RunState::kFailed);
  EXPECT_EQ(stored->ErrorClass, ErrorClass::kTransient);
  EXPECT_EQ(stored->ErrorDetail, "the agent was stopped during this backup");
  EXPECT_FALSE(stored->FinishedAt.IsZero());
  EXPECT_EQ(stored->Attempt, 1);
  // The class is transient, which would normally be retried, but an ended context comes first and
  // no second attempt starts.
  EXPECT_EQ(session_->Requests().size(), 1u);
  // The shadow copy is released with a live context, so that it really goes away.
  EXPECT_EQ(provider_->Released(), 1);
  // attempt() releases with a context of its own. With the run's context, which has ended by now,
  // this count would be 1.
  EXPECT_EQ(provider_->ReleasedWithEndedContext(), 0);
  EXPECT_FALSE(o->Progress(src_.ID));
  EXPECT_TRUE(notifier_->Events().empty());
}

TEST_F(OrchestratorTest, CancelDuringTheBackoffWaitEndsTheRunWithoutAlert) {
  scriptFailures(1, ErrorClass::kUnreachable);
  scriptFailures(1, ErrorClass::kTransient);
  const Context ctx = bg_.WithCancel();
  Options opts;
  // The agent stops during the second wait (10 s, after the second failure).
  opts.Sleep = [&](const Context& c, Duration d) {
    waits_.push_back(d);
    // Cancels from inside the wait, on the thread that runs RunBackup, so the check right after
    // sleep_ is the one that ends the run.
    if (waits_.size() == 2) ctx.Cancel();
    // The wait must be given the run's own context: it is alive in the first wait and ended in the
    // second, after the cancel above.
    EXPECT_EQ(c.Done(), waits_.size() == 2);
  };
  auto o = make(nullptr, opts);

  auto out = o->RunBackup(ctx, core::RunTrigger(core::RunTrigger::kSchedule), src_);

  EXPECT_EQ(waits_, (std::vector<Duration>{5s, 10s}));
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Err->is(kStopped));
  EXPECT_EQ(out.Run.State, RunState::kFailed);
  // Stays at 2: the run ended during the wait after the second attempt, before a third was
  // counted.
  EXPECT_EQ(out.Run.Attempt, 2);
  // The second failure had the same class, so the text on the next line is what shows that
  // stopped() rewrote the record.
  EXPECT_EQ(out.Run.ErrorClass, ErrorClass::kTransient);
  EXPECT_EQ(out.Run.ErrorDetail, "the agent was stopped during this backup");
  auto stored = store_->GetRun(bg_, out.Run.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, out.Run);
  EXPECT_EQ(session_->Requests().size(), 2u);
  EXPECT_TRUE(notifier_->Events().empty());
}

TEST_F(OrchestratorTest, RunIdentifiersAreUniqueWithinOneClockTick) {
  Options own;
  own.Clock = &clock_;  // never moves: every run starts in the same nanosecond
  // Built directly and not with make(), which would put its own counter in place of the default
  // identifiers that are under test.
  Orchestrator o(deps(), own);
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    session_->Script(engine::fake::Session::Success("snap"));
    auto out = o.RunBackup(bg_, core::RunTrigger(core::RunTrigger::kManual), src_);
    ASSERT_FALSE(out.Err);
    EXPECT_TRUE(out.Run.ID.starts_with("run-")) << out.Run.ID;
    seen.insert(out.Run.ID);
  }
  // With the clock standing still at some nanosecond, defaultID hands out one more than the last
  // number each time, so three runs get three successive numbers.
  EXPECT_EQ(seen.size(), 3u);
  // Equal identifiers would not have left three separate records in the store.
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(OrchestratorTest, BackupWithoutProgressIsStoppedAndRetried) {
  struct Case {
    const char* name;
    Duration timeout;
    int maxAttempts;
    const char* wantState;
    const char* wantDetail;
  };
  // The first case has a single attempt, so the stall becomes the run's result and its text shows
  // the timeout as "15m0s". The second has an attempt left, and the stall is retried like any
  // other transient failure.
  const Case kCases[] = {
      {"default timeout, last attempt: failed with the timeout in words", kDefaultStallTimeout, 1, "FAILED",
       "no progress for 15m0s; the backup program was stopped"},
      {"short timeout, retried: the next attempt succeeds", 90s, 2, "SUCCEEDED", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    session_ = std::make_shared<engine::fake::Session>();
    auto hung = engine::fake::Session::Success("never");
    engine::Progress p;
    p.Phase = core::RunState(RunState::kRunning);
    p.BytesDone = 4096;
    hung.Progress = {p};
    hung.Hold = true;  // then silent until its context ends
    session_->Script(hung);
    // Used only by the case that retries; with one attempt it stays in the queue.
    session_->Script(engine::fake::Session::Success("snap-2"));
    Options opts;
    opts.StallTimeout = c.timeout;
    opts.Retry.MaxAttempts = c.maxAttempts;
    auto o = make(nullptr, std::move(opts));

    auto run = std::async(std::launch::async,
                          [&] { return o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_); });
    ASSERT_TRUE(session_->AwaitHeld());
    clock_.AwaitWaiters(1);  // the watch, counting from the last real update
    // Exactly the timeout is enough: the watch goes on waiting only while the clock is before the
    // last update plus the limit.
    clock_.Advance(c.timeout);
    auto out = run.get();

    EXPECT_EQ(out.Run.State.str(), c.wantState);
    EXPECT_EQ(out.Run.ErrorDetail, c.wantDetail);
    if (std::string_view(c.wantState) == "FAILED") {
      ASSERT_TRUE(out.Err);
      // The error still matches kStalled although its text is a different one that names the
      // timeout.
      EXPECT_TRUE(out.Err->is(kStalled));
      EXPECT_EQ(out.Run.ErrorClass, ErrorClass::kTransient);
      ASSERT_FALSE(notifier_->Events().empty());
      EXPECT_NE(notifier_->Events().back().Detail.find("no progress for 15m0s"), std::string::npos);
    } else {
      EXPECT_FALSE(out.Err);
      EXPECT_EQ(out.Run.SnapshotID, "snap-2");
      EXPECT_EQ(session_->Requests().size(), 2u);
    }
    EXPECT_FALSE(o->Progress(src_.ID)) << "no attempt is left running";
  }
}

// Kopia reprints its progress line while it waits on storage or a lock: a line whose counts
// have not moved is not progress, whatever its time-left estimate says, and the watch stops
// the backup once the timeout has passed since the counts last moved.
TEST_F(OrchestratorTest, RepeatedIdenticalProgressCountsAsNone) {
  // Builds one progress line. The uploaded bytes follow from the bytes done, so a change of bytes
  // moves both, while files, percentage and time left can change on their own.
  auto line = [](int64_t bytes, int64_t files, double percent, Duration left) {
    engine::Progress p;
    p.Phase = core::RunState(RunState::kRunning);
    p.BytesDone = bytes;
    p.BytesTotal = 10'000;
    p.FilesDone = files;
    p.FilesTotal = 20;
    p.BytesUploaded = bytes / 2;
    p.Percent = percent;
    p.Remaining = left;
    return p;
  };
  auto storageFailing = [](engine::Progress p) {
    p.StorageFailing = true;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<engine::Progress> later;  // printed a third and two thirds into the timeout
    bool stalled;
  };
  // The first line comes at 0 s, the later ones at 30 s and 60 s, and the check at 90 s. Where no
  // count moves, or the storage is failing, the watch still counts from 0 s and fires at 90 s.
  // Where the line at 60 s shows movement, the limit moves to 150 s and the backup lives.
  // Percentage and time left alone do not count.
  const Case kCases[] = {
      {"the same line again and again", {line(4096, 3, 40.96, 60s), line(4096, 3, 40.96, 60s)}, true},
      {"the same counts, a growing time-left estimate", {line(4096, 3, 40.96, 90s), line(4096, 3, 40.96, 120s)}, true},
      {"the bytes move", {line(5000, 3, 50, 50s), line(6000, 3, 60, 40s)}, false},
      {"the files move", {line(4096, 4, 40.96, 60s), line(4096, 5, 40.96, 60s)}, false},
      {"the counts move while the storage fails every request",
       {storageFailing(line(5000, 4, 50, 50s)), storageFailing(line(6000, 5, 60, 40s))},
       true},
      {"the storage answers again and the counts move",
       {storageFailing(line(5000, 4, 50, 50s)), line(6000, 5, 60, 40s)},
       false},
  };
  constexpr Duration kTimeout = 90s;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    session_ = std::make_shared<engine::fake::Session>();
    auto backup = engine::fake::Session::Success("snap-1");
    backup.Progress = {line(4096, 3, 40.96, 60s)};
    backup.Hold = true;
    session_->Script(backup);
    Options opts;
    opts.StallTimeout = kTimeout;
    // With one attempt a stall ends the run as failed. A retry would call the engine again, for
    // which nothing is scripted.
    opts.Retry.MaxAttempts = 1;
    auto o = make(nullptr, std::move(opts));

    auto run = std::async(std::launch::async,
                          [&] { return o->RunBackup(bg_, core::RunTrigger(core::RunTrigger::kSchedule), src_); });
    ASSERT_TRUE(session_->AwaitHeld());
    clock_.AwaitWaiters(1);  // the watch, counting from the first line
    for (const auto& p : c.later) {
      // The clock moves before the line is sent, so the lines arrive at 30 s and 60 s and a real
      // change restarts the count from there.
      clock_.Advance(kTimeout / 3);
      ASSERT_TRUE(session_->Update(p));
    }
    // The timeout has now passed since the first line, not since the last.
    clock_.Advance(kTimeout / 3);
    // Resumed only where the backup should live. Where a stall is expected the session stays held,
    // so that the watch has to be what ends it.
    if (!c.stalled) session_->Resume();
    // A watch that missed the stall leaves the backup held: a failure, not a hang.
    if (run.wait_for(std::chrono::minutes(1)) != std::future_status::ready) session_->Resume();
    auto out = run.get();
    if (c.stalled) {
      EXPECT_EQ(out.Run.State.str(), "FAILED");
      EXPECT_EQ(out.Run.ErrorDetail, "no progress for 1m30s; the backup program was stopped");
      EXPECT_TRUE(out.Err && out.Err->is(kStalled));
    } else {
      EXPECT_EQ(out.Run.State.str(), "SUCCEEDED") << out.Run.ErrorDetail;
      EXPECT_EQ(out.Run.SnapshotID, "snap-1");
    }
  }
}

}  // namespace
}  // namespace fh::orchestrator
