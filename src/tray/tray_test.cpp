/*
 * Checks the tray's texts, its actions, the failure watch, the single-instance slot, the log and
 * the choice of icon image. Tests on the FakeConsole fixture run a real app against a server on a
 * loopback port, which the app finds through an endpoint file as it would in use; a fake operator
 * behind the server supplies statuses and run results and records the calls. The remaining tests
 * call the functions directly. Ages are exact because the times are counted back from one fixed
 * instant, and most tests walk a table whose case name or expected text is put in the failure
 * trace.
 */
#include "tray/tray.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/files.h"
#include "consoleendpoint/consoleendpoint.h"
#include "localapi/fake.h"
#include "localapi/listener.h"
#include "localapi/server.h"
#include "testing/fake_clock.h"
#include "testing/platform.h"
#include "testing/temp_dir.h"
#include "tray/icon.h"
#include "tray/ico.h"
#include "tray/session.h"

namespace fh::tray {
namespace {

using localapi::RunOutcome;

// Noon UTC on a Friday; the ages in the tables below are counted back from here.
const Time kNow = Time::FromCivil(Civil{2024, 5, 10, 12, 0, 0}, Zone::Utc());

TEST(TrayText, SinceShortDurationAndBackingUp) {
  struct SinceCase {
    Duration ago;
    const char* want;
  };
  // The values sit on both sides of each change of unit. The first case lies five minutes in the
  // future, as a clock set back would give.
  static const SinceCase kSince[] = {
      {-5min, "just now"}, {0s, "just now"},  {59s, "just now"},        {60s, "1m ago"}, {59min + 59s, "59m ago"},
      {1h, "1h ago"},      {90min, "1h ago"}, {23h + 59min, "23h ago"}, {24h, "1d ago"}, {73h, "3d ago"},
  };
  for (const auto& c : kSince) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(since(kNow.Add(-c.ago), kNow), c.want);
  }

  struct DurCase {
    Duration d;
    const char* want;
  };
  // Shows that the rest is cut off: 125s is 2m, and 2h 5min 30s is 125 whole minutes, printed as
  // 2h05m with a padded minute.
  static const DurCase kDur[] = {
      {0s, "0s"},
      {45s, "45s"},
      {60s, "1m"},
      {125s, "2m"},
      {59min + 59s, "59m"},
      {1h, "1h00m"},
      {2h + 5min + 30s, "2h05m"},
  };
  for (const auto& c : kDur) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(shortDuration(c.d), c.want);
  }

  struct BackingCase {
    int64_t remaining;
    double percent;
    const char* want;
  };
  // The percentage is rounded, unlike the times, so 99.9 shows as 100%. 7500 seconds is 125
  // minutes, hence 2h05m. With a percentage of zero or less the time left is dropped too, even
  // when there is an estimate.
  static const BackingCase kBacking[] = {
      {125, 42.4, "Backing up Docs — 42% · 2m left"},
      {0, 42.6, "Backing up Docs — 43%"},
      {-1, 10, "Backing up Docs — 10%"},
      {125, 0, "Backing up Docs…"},
      {125, -3, "Backing up Docs…"},
      {7500, 99.9, "Backing up Docs — 100% · 2h05m left"},
  };
  for (const auto& c : kBacking) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(backingUp("Docs", c.remaining, c.percent), c.want);
  }
}

// A console on a loopback port with recording ports, published through an endpoint file.
class FakeConsole : public ::testing::Test {
 protected:
  // Given to the server and written into the endpoint file, so both sides agree on it; the console
  // test also searches the log for it.
  static constexpr const char* kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

  void SetUp() override {
    localapi::Ports p;
    p.token = kToken;
    p.oper = oper_;
    p.clock = &clock_;
    server_ = localapi::Server::New(std::move(p));
    // Port 0 lets the system pick a free port, so the address can be published only after the
    // listener is up.
    auto l = localapi::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    listener_->SetHandler(server_->Handler());
    Publish(listener_->Addr());
  }
  void TearDown() override {
    // googletest runs TearDown even after a fatal failure in SetUp, when listener_ may still be
    // null.
    if (listener_) listener_->Close(0s);
  }

  // Rewrites the endpoint file. Tests call it again to point the tray at another address while the
  // fixture's server keeps running.
  void Publish(const std::string& addr) {
    std::string url = "http://" + addr + "/?token=" + kToken;
    auto r = consoleendpoint::Write(endpointFile_, url, addr, kToken, 4242);
    ASSERT_TRUE(r) << r.error().message();
  }

  // The functions in the options capture the fixture, so the returned app must not outlive it.
  app App(Duration headerLimit = 3s) {
    Options o;
    o.endpointFile = endpointFile_;
    o.now = [this] { return clock_.Now(); };
    o.logf = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logged_.emplace_back(line);
    };
    // Records the url instead of opening anything, and reports success, so a test can tell whether
    // a launch was reached.
    o.launch = [this](const std::string& url) -> Result<> {
      launched_.push_back(url);
      return {};
    };
    o.headerLimit = headerLimit;
    return app(std::move(o));
  }

  void SetStatuses(std::vector<localapi::SourceStatus> s) {
    std::lock_guard lock(oper_->mu);
    oper_->statuses = std::move(s);
  }

  // A backup that has never run, scheduled daily at 02:00; two periods are 48 hours, the limit
  // that the overdue cases rely on.
  static localapi::SourceStatus Src(std::string id, std::string name) {
    localapi::SourceStatus s;
    s.ID = std::move(id);
    s.Name = std::move(name);
    s.Cron = "0 2 * * *";
    return s;
  }
  // Turns s into a run that took one minute and ended `ago` before kNow.
  static localapi::SourceStatus Done(localapi::SourceStatus s, Duration ago, std::string state = "SUCCEEDED",
                                     std::string error = "") {
    s.HasRun = true;
    s.State = std::move(state);
    s.StartedAt = kNow.Add(-ago - 1min);
    s.FinishedAt = kNow.Add(-ago);
    s.Error = std::move(error);
    return s;
  }
  // Leaves FinishedAt unset, so a running backup adds nothing to the "last backup" age.
  static localapi::SourceStatus Running(localapi::SourceStatus s, double percent, int64_t remaining) {
    s.HasRun = true;
    s.State = "RUNNING";
    s.Progress = localapi::RunProgress{.Phase = "upload", .Percent = percent, .RemainingSec = remaining};
    return s;
  }

  // Declared ahead of endpointFile_, whose initializer uses this folder's path.
  testing::TempDir dir_;
  std::string endpointFile_ = PathToUtf8(dir_ / "ep" / "console.json");
  // The server gets a pointer to this clock. Members are destroyed in reverse order, so it is
  // still there while listener_ and server_ are torn down.
  testing::FakeClock clock_{kNow};
  std::shared_ptr<localapi::fake::Operator> oper_ = std::make_shared<localapi::fake::Operator>();
  std::shared_ptr<localapi::Server> server_;
  std::unique_ptr<localapi::Listener> listener_;
  std::mutex logMu_;
  std::vector<std::string> logged_;
  std::vector<std::string> launched_;
};

TEST_F(FakeConsole, StatusLineSummarisesTheBackups) {
  struct Case {
    const char* name;
    std::vector<localapi::SourceStatus> sources;
    const char* want;
  };
  // Beyond the single states, the cases fix the precedence: running before failed before overdue.
  // In the overdue case the text shows 3d, the age of the late backup, and not the 10 minutes of
  // the fresh one. With two backups running, the first in the list is named.
  const Case cases[] = {
      {"no backups", {}, "No backups configured"},
      {"never run", {Src("a", "Docs")}, "1 source · never backed up"},
      {"two never run", {Src("a", "Docs"), Src("b", "Photos")}, "2 sources · never backed up"},
      {"ok 90 minutes ago", {Done(Src("a", "Docs"), 90min)}, "1 source · last backup OK · 1h ago"},
      {"latest of several",
       {Done(Src("a", "Docs"), 5h), Done(Src("b", "Photos"), 20min), Src("c", "Music")},
       "3 sources · last backup OK · 20m ago"},
      {"one failed",
       {Done(Src("a", "Docs"), 1h, "FAILED", "kopia: disk full"), Done(Src("b", "Photos"), 2h)},
       "2 sources · 1 failed"},
      {"running with time left", {Running(Src("a", "Docs"), 42.4, 125)}, "Backing up Docs — 42% · 2m left"},
      {"running without estimate", {Src("a", "Docs"), Running(Src("b", "Photos"), 0, 125)}, "Backing up Photos…"},
      {"running wins over failed",
       {Done(Src("a", "Docs"), 1h, "FAILED", "boom"), Running(Src("b", "Photos"), 10, 0),
        Running(Src("c", "X"), 50, 9)},
       "Backing up Photos — 10%"},
      {"daily backup three days old",
       {Done(Src("a", "Docs"), 72h), Done(Src("b", "Photos"), 10min)},
       "2 sources · overdue · last backup OK · 3d ago"},
      {"daily backup 47 hours old is not overdue", {Done(Src("a", "Docs"), 47h)}, "1 source · last backup OK · 1d ago"},
      {"failed wins over overdue",
       {Done(Src("a", "Docs"), 72h), Done(Src("b", "Photos"), 1h, "FAILED", "x")},
       "2 sources · 1 failed"},
  };
  // One app serves all the cases, which works because each call reads the endpoint file and the
  // statuses afresh.
  auto a = App();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetStatuses(c.sources);
    EXPECT_EQ(a.menuHeader(), c.want);
  }
}

TEST(TrayOverdue, DependsOnTheSchedulesPeriod) {
  struct Case {
    const char* name;
    const char* cron;
    Duration ago;
    std::string state;
    bool want;
  };
  // The limit is twice the period: 2 hours for the hourly schedule, 336 hours for the weekly one,
  // so 240h passes and 360h does not. A schedule that cannot be read and one for 30 February both
  // give no period, and so no overdue. The failed run is far past its limit, but its state rules
  // it out first.
  const Case cases[] = {
      {"hourly, three hours", "0 * * * *", 3h, "SUCCEEDED", true},
      {"hourly, ninety minutes", "0 * * * *", 90min, "SUCCEEDED", false},
      {"weekly, ten days", "0 3 * * 1", 240h, "SUCCEEDED", false},
      {"weekly, fifteen days", "0 3 * * 1", 360h, "SUCCEEDED", true},
      {"unreadable schedule", "not a cron", 1000h, "SUCCEEDED", false},
      {"never fires", "0 0 30 2 *", 1000h, "SUCCEEDED", false},
      {"last run failed", "0 * * * *", 30h, "FAILED", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Error stays empty and Progress absent, so only the schedule, the age and the state decide
    // the result.
    sourceStatus s{
        .ID = "a", .Name = "Docs", .Cron = c.cron, .HasRun = true, .State = c.state, .FinishedAt = kNow.Add(-c.ago)};
    EXPECT_EQ(overdue(s, kNow), c.want);
  }
}

TEST_F(FakeConsole, HeaderWhenTheAgentCannotBeReached) {
  // A port that accepts connections and never answers.
  boost::asio::io_context ioc;
  // Nothing here calls accept; the system completes the connection from the listen queue, so the
  // client connects and then waits in vain for a reply.
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  auto silentAddr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  // A port that refuses connections: taken, then given back.
  std::string closedAddr;
  {
    // The port is free again at the end of the block, which leaves an address where a connection
    // should be refused.
    boost::asio::ip::tcp::acceptor gone(ioc, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    closedAddr = "127.0.0.1:" + std::to_string(gone.local_endpoint().port());
  }

  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* want;
    bool actionsEnabled;
  };
  // Two kinds of trouble are told apart: without a usable endpoint record the actions are off,
  // while with one they stay on even if the console is silent, gone or failing. The console error
  // comes last because nothing clears statusErr afterwards.
  const Case cases[] = {
      {"no endpoint file", [&] { std::filesystem::remove(endpointFile_); }, "Fernhollow agent not running", false},
      {"unreadable endpoint file", [&] { std::ofstream(endpointFile_) << "{not json"; }, "Fernhollow agent not running",
       false},
      {"empty url with a token",
       [&] { ASSERT_TRUE(consoleendpoint::Write(endpointFile_, "", listener_->Addr(), kToken, 1)); },
       "Fernhollow agent not running", false},
      {"answering", [&] { Publish(listener_->Addr()); }, "1 source · never backed up", true},
      {"agent stopped", [&] { Publish(closedAddr); }, "Console not reachable", true},
      {"agent not answering", [&] { Publish(silentAddr); }, "Console not reachable", true},
      {"console error",
       [&] {
         // Points the tray back at the real server, since the case before left it at the silent
         // port.
         Publish(listener_->Addr());
         std::lock_guard lock(oper_->mu);
         oper_->statusErr = Error("state: database is locked");
       },
       "Console not reachable", true},
  };
  SetStatuses({Src("a", "Docs")});
  // A short limit, since the case with the silent port lasts until the deadline runs out.
  auto a = App(300ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(a.menuHeader(), c.want);
    // available() only reads the file and sends no request, so it is true for the closed port as
    // well.
    EXPECT_EQ(a.available(), c.actionsEnabled);
  }
}

TEST_F(FakeConsole, BackupNowStartsEveryBackupAndReportsTheFirstProblem) {
  struct Case {
    const char* name;
    std::vector<localapi::SourceStatus> sources;
    std::map<std::string, Result<RunOutcome>> outcomes;  // ids missing here are unknown: 404
    const char* wantMessage;                             // empty: the call fails
    const char* wantProblem;                             // empty: none
  };
  // A backup that is already queued counts as started, because its reply is also 200. In the third
  // case Docs and Photos both get 404 and only Docs is reported. An empty list is a success with
  // zero backups, whereas a single refused backup makes the whole call fail.
  const Case cases[] = {
      {"all started",
       {Src("a", "Docs"), Running(Src("b", "Photos"), 5, 0)},
       {{"a", RunOutcome(RunOutcome::kQueued)}, {"b", RunOutcome(RunOutcome::kAlreadyQueued)}},
       "Started 2 backups",
       ""},
      {"one of three refused",
       {Src("a", "Docs"), Src("b", "Photos"), Src("c", "Music")},
       {{"a", RunOutcome(RunOutcome::kQueued)}, {"c", RunOutcome(RunOutcome::kQueued)}},
       "Started 2 backups",
       "run Photos: HTTP 404"},
      {"first problem kept",
       {Src("a", "Docs"), Src("b", "Photos"), Src("c", "Music")},
       {{"c", RunOutcome(RunOutcome::kQueued)}},
       "Started 1 backup",
       "run Docs: HTTP 404"},
      {"none started", {Src("a", "Docs")}, {}, "", "run Docs: HTTP 404"},
      {"no backups", {}, {}, "Started 0 backups", ""},
  };
  auto a = App();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetStatuses(c.sources);
    {
      std::lock_guard lock(oper_->mu);
      oper_->runNow = c.outcomes;
      // Cleared for each case, so that the count at the end of the loop covers this call alone.
      oper_->runNowCalls.clear();
    }
    auto r = a.backupNow();
    // The problem wins over the message, so a partial start also reads as "Could not start backup"
    // although r holds a value.
    EXPECT_EQ(backupNowText(r),
              *c.wantProblem ? std::string("Could not start backup: ") + c.wantProblem : std::string(c.wantMessage));
    // An empty wantMessage marks the cases where no backup started and backupNow returns the error
    // itself.
    if (*c.wantMessage == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantProblem);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->message, c.wantMessage);
      EXPECT_EQ(r->problem ? r->problem->message() : "", c.wantProblem);
      // Checked only on success, since a failed call returns before it writes its log line.
      EXPECT_EQ(logged_.back(), std::string("tray: ") + c.wantMessage);
    }
    std::lock_guard lock(oper_->mu);
    EXPECT_EQ(oper_->runNowCalls.size(), c.sources.size()) << "every backup is tried, also after a problem";
  }
}

TEST_F(FakeConsole, BackupNowFailsWithoutStartingWhenStatusesFail) {
  auto a = App();
  {
    std::lock_guard lock(oper_->mu);
    // The server turns the operator's error into a 500 reply, so the tray sees the code and not
    // the text "state: closed".
    oper_->statusErr = Error("state: closed");
  }
  auto r = a.backupNow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "status: HTTP 500");

  // The endpoint file left behind by an agent that has stopped.
  std::string closedAddr;
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor gone(ioc, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    closedAddr = "127.0.0.1:" + std::to_string(gone.local_endpoint().port());
  }
  Publish(closedAddr);
  r = a.backupNow();
  ASSERT_FALSE(r);
  // Only the start is compared, because what follows the address is the system's own wording of
  // the failed connection.
  EXPECT_TRUE(backupNowText(r).starts_with("Could not start backup: GET /api/status to " + closedAddr))
      << backupNowText(r);

  std::filesystem::remove(endpointFile_);
  r = a.backupNow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNotRunning);
  std::lock_guard lock(oper_->mu);
  // All three calls above failed before the loop over the backups, so no run may have been asked
  // for.
  EXPECT_TRUE(oper_->runNowCalls.empty());
}

TEST_F(FakeConsole, OpenConsoleLaunchesTheUrlAndLogsOnlyTheAddress) {
  auto a = App();
  ASSERT_TRUE(a.openConsole());
  ASSERT_EQ(launched_.size(), 1u);
  // The launched url must carry the token, while the log lines checked next must not.
  EXPECT_EQ(launched_[0], "http://" + listener_->Addr() + "/?token=" + kToken);
  for (const auto& line : logged_) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  EXPECT_EQ(logged_.back(), "tray: opening console " + listener_->Addr());

  // The address goes to another program: anything but a plain http address is refused.
  for (const char* url : {"file:///etc/passwd", "http://127.0.0.1:1/ --new-window", "http://x/\"a b\"", "http://",
                          "javascript:alert(1)"}) {
    SCOPED_TRACE(url);
    // Written directly, because Publish would build a well-formed url around the address.
    ASSERT_TRUE(consoleendpoint::Write(endpointFile_, url, listener_->Addr(), kToken, 1));
    auto r = a.openConsole();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the console address in the endpoint file is not a plain http address");
  }
  // Still the one launch from the start of the test: a refused url never reaches the launcher.
  EXPECT_EQ(launched_.size(), 1u);

  std::filesystem::remove(endpointFile_);
  auto r = a.openConsole();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNotRunning);
  EXPECT_EQ(launched_.size(), 1u);
}

TEST(TrayFailureWatch, ReportsOnlyFailuresThatHappenWhileWatching) {
  // The id doubles as the name with an N in front, so the expected texts show which backup was
  // reported.
  auto failed = [](std::string id, Duration ago, std::string err) {
    return sourceStatus{
        .ID = id, .Name = "N" + id, .HasRun = true, .State = "FAILED", .FinishedAt = kNow.Add(-ago), .Error = err};
  };
  auto ok = [](std::string id, Duration ago) {
    return sourceStatus{.ID = id, .Name = "N" + id, .HasRun = true, .State = "SUCCEEDED", .FinishedAt = kNow.Add(-ago)};
  };
  FailureWatch w;
  EXPECT_TRUE(w.observe({failed("a", 2h, "old"), ok("b", 1h)}).empty()) << "the first list is the baseline";
  EXPECT_TRUE(w.observe({failed("a", 2h, "old"), ok("b", 1h)}).empty()) << "the same failure is not repeated";

  // The failure of a is known from the baseline. b failed for the first time a minute ago, so it
  // alone is reported.
  auto got = w.observe({failed("a", 2h, "old"), failed("b", 1min, "disk full")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(failureText(got[0]), "Backup Nb failed: disk full");

  // The finish time of a moves from 2h ago to 30s ago, which is later than the stored one and so
  // counts as a new failure. The success of b is passed over.
  got = w.observe({failed("a", 30s, "again"), ok("b", 0s)});
  ASSERT_EQ(got.size(), 1u) << "a new failure of a backup that had failed before";
  EXPECT_EQ(failureText(got[0]), "Backup Na failed: again");
  EXPECT_TRUE(w.observe({failed("a", 30s, "again"), ok("b", 0s)}).empty());
}

TEST(TraySession, OneInstancePerSession) {
  testing::TempDir dir;
  // The lock file's folder elsewhere than Windows; the variable lives as long as the process.
  static std::string runtime = "XDG_RUNTIME_DIR=" + PathToUtf8(dir.path());
  ::putenv(runtime.data());
  // The process id keeps test runs on the same machine from competing for one slot.
  const std::string name = "FernhollowTrayTest" + std::to_string(consoleendpoint::ProcessID());
  {
    auto first = SingleInstance::acquire(name);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->held());
    // A taken slot is not an error: acquire succeeds and held() says that another holder has it. A
    // failed result would mean that the slot could not be checked at all.
    auto second = SingleInstance::acquire(name);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->held());
    auto other = SingleInstance::acquire(name + "Other");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->held()) << "another name is another slot";
  }
  // Both objects for this name went out of scope with the block above, the one that held the slot
  // and the one that did not.
  auto again = SingleInstance::acquire(name);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->held()) << "the slot is free once its holder is gone";
}

TEST(TraySession, LogIsEmptiedAtStartAndStampsEveryLine) {
  testing::TempDir dir;
  auto logPath = dir / "Fernhollow" / "tray.log";
  // A line left in the file beforehand; if it survived the start, the match on the whole text
  // below would fail.
  dir.Write("Fernhollow/tray.log", "from the previous start\n");
  {
    // The block ends the life of the log function before the file is read.
    auto logf = openTrayLog(PathToUtf8(dir.path()));
    logf("Fernhollow tray starting");
    logf("tray: Started 1 backup");
  }
  auto text = ReadFile(logPath);
  ASSERT_TRUE(text);
  // Used with regex_match, which must cover the entire text, so an extra line or a missing line
  // feed fails the test.
  std::regex want(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Fernhollow tray starting\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} tray: Started 1 backup\n)");
  EXPECT_TRUE(std::regex_match(*text, want)) << *text;
  // Windows: the file takes the rights of the user's own cache folder.
  if (!testing::RunningUnderWine()) {
    EXPECT_TRUE(IsOwnerOnly(logPath));
  }

  // A file where the folder should be: the tray runs on without a log.
  testing::TempDir blocked;
  // Takes the place of the folder the log would go in, so the log cannot be created.
  blocked.Write("Fernhollow", "not a folder");
  auto logf = openTrayLog(PathToUtf8(blocked.path()));
  // The returned function must still be callable, and the file in the way must keep its content.
  logf("dropped");
  auto still = ReadFile(blocked / "Fernhollow");
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, "not a folder");
}

// Builds an icon file: a 6-byte header with the image count at offset 4, then a 16-byte entry per
// image with its length at offset 8 and its position at 12, low byte first. count is passed
// separately so that it can claim more images than there are entries.
std::string icoWith(std::vector<std::array<uint32_t, 3>> entries, size_t dataBytes, uint16_t count) {
  // entries: width, bytes in resource, offset
  std::string d(6, '\0');
  d[4] = static_cast<char>(count & 0xFF);
  d[5] = static_cast<char>(count >> 8);
  for (auto [w, len, off] : entries) {
    std::string e(16, '\0');
    // A single byte holds the width, so 256 does not fit and is stored as 0.
    e[0] = static_cast<char>(w);
    for (int i = 0; i < 4; i++) {
      e[8 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
      e[12 + i] = static_cast<char>((off >> (8 * i)) & 0xFF);
    }
    d += e;
  }
  // Pads with filler up to dataBytes; the max keeps the entries whole when dataBytes is smaller
  // than they are.
  d.resize(std::max(d.size(), dataBytes), 'x');
  return d;
}

TEST(TrayIco, PicksTheClosestUsableImage) {
  struct Case {
    const char* name;
    std::string data;
    int size;
    int wantWidth;  // 0: an error
    const char* wantError;
  };
  // For size 30, 32 is nearer than 16 or 48; for 32, both 16 and 48 are 16 away and the first
  // stays. An image is overlong when its position plus length passes the end, as 100 + 50 does in
  // 120 bytes. In the case with one entry and a count of 3, the third entry would span bytes 38 to
  // 54 of only 50, while the real image ends exactly at 50 and is still usable.
  const Case cases[] = {
      {"too short", "\0\0\1\0\1", 16, 0, "ico too short"},
      {"no images", icoWith({}, 6, 0), 16, 0, "ico has no images"},
      {"closest", icoWith({{16, 10, 100}, {32, 10, 110}, {48, 10, 120}}, 130, 3), 30, 32, ""},
      {"tie keeps the earlier", icoWith({{16, 10, 100}, {48, 10, 110}}, 120, 2), 32, 16, ""},
      {"width 0 is 256", icoWith({{16, 10, 100}, {0, 10, 110}}, 120, 2), 200, 256, ""},
      {"empty and overlong images skipped", icoWith({{16, 0, 100}, {32, 50, 100}, {48, 10, 100}}, 120, 3), 16, 48, ""},
      {"entries past the data end the scan", icoWith({{48, 10, 40}}, 50, 3), 16, 48, ""},
      {"nothing usable", icoWith({{16, 0, 40}, {32, 99, 40}}, 60, 2), 16, 0, "no usable image in ico"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pickIcoImage(c.data, c.size);
    if (c.wantWidth == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantError);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->width, c.wantWidth);
    }
  }

  // The icon compiled into the program holds the three sizes, each of them usable.
  for (int size : {16, 32, 48}) {
    auto r = pickIcoImage(iconICO(), size);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->width, size);
  }
}

}  // namespace
}  // namespace fh::tray
