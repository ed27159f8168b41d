// The backup endpoints against recording ports.
#include <functional>
#include <thread>

#include "localapi/test_fixture.h"

namespace fh::localapi {
namespace {

// A stand-alone error identity of the kind kUnavailable, which the tests below expect to be
// answered with 503.
constexpr Sentinel kTestBusy{"agent: all backup workers are busy and the queue is full", ErrorKind::kUnavailable};

TEST_F(ConsoleTest, SavingTakesTheCurrentSelection) {
  // Nothing is selected yet. The request still reaches the port with an empty list, and the answer
  // writes the missing list as null, not [].
  auto empty = Do("POST", "/api/sources", "{}");
  EXPECT_EQ(empty.body, "{\"sources\":null}\n");
  ASSERT_EQ(saver_->saveCalls.size(), 1u);
  EXPECT_TRUE(saver_->saveCalls[0].empty()) << "an empty selection saves an empty list";
  EXPECT_EQ(saver_->optionCalls[0], SaveOptions{}) << "no schedule or retention: the agent's defaults";

  Do("POST", "/api/selection", R"({"action":"select","path":"D:\\Work"})");
  // Taking a subfolder out of a selected folder does not make a second source: D:\Work stays the
  // root and Tmp becomes its exclude "/Tmp", relative to that root and with a forward slash.
  Do("POST", "/api/selection", R"({"action":"deselect","path":"D:\\Work\\Tmp"})");
  auto r = Do("POST", "/api/sources",
              R"({"cron":"0 3 * * *","catchup":true,"jitterSec":60,"retention":{"daily":7},"excludes":["*.iso"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Retention periods that the request leaves out come back as 0. The "*.iso" pattern is absent
  // from the source's own excludes because it travels in the save options, checked below.
  EXPECT_EQ(
      r.body,
      R"({"sources":[{"id":"id:D:\\Work","name":"D:\\Work","root":"D:\\Work","excludes":["/Tmp"],"cron":"0 3 * * *","retention":{"hourly":0,"daily":7,"weekly":0,"monthly":0}}]})"
      "\n");
  EXPECT_EQ(saver_->saveCalls[1], (std::vector<selection::Source>{{"D:\\Work", {"/Tmp"}}}));
  EXPECT_EQ(saver_->optionCalls[1].Excludes, std::vector<std::string>{"*.iso"});
  EXPECT_TRUE(saver_->optionCalls[1].Catchup);
  EXPECT_EQ(Do("GET", "/api/selection").JSON()["includes"].size(), 1u) << "saving does not clear the selection";
}

TEST_F(ConsoleTest, SavingRefusesBadRequestsWithoutCallingThePort) {
  struct Case {
    const char* name;
    const char* method;
    const char* body;
    int status;
    const char* text;
  };
  // A null text marks the case whose message comes from the schedule parser; there just the
  // "schedule: " prefix is compared.
  static constexpr Case kCases[] = {
      {"malformed", "POST", "{\"cron\":", 400, "bad json body"},
      {"wrong type", "POST", "{\"jitterSec\":\"soon\"}", 400, "bad json body"},
      {"empty body", "POST", "", 400, "bad json body"},
      {"minute 61", "POST", "{\"cron\":\"61 * * * *\"}", 400, nullptr},
      {"wrong method", "PUT", "{}", 405, "method not allowed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.method, "/api/sources", c.body);
    if (c.text) {
      ExpectError(r, c.status, c.text);
    } else {
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(r.body.starts_with("schedule: ")) << r.body;
    }
  }
  // The refusals above must come before the port is called. The requests from here on are
  // accepted, so this check has to stand ahead of them.
  EXPECT_TRUE(saver_->saveCalls.empty());
  EXPECT_EQ(Do("POST", "/api/sources", R"({"cron":"   "})").status, 200) << "a blank schedule is the default";
  // 30 February never comes, yet each field is within its range, so the schedule is valid.
  EXPECT_EQ(Do("POST", "/api/sources", R"({"cron":"0 0 30 2 *"})").status, 200) << "never firing still parses";
  EXPECT_EQ(Do("POST", "/api/sources", R"({"cron":"0 1 * * *"} trailing garbage)").status, 200)
      << "only the first value of the body is read";
}

// A jitter past its range used to be kept and overflow the scheduler at every start.
TEST_F(ConsoleTest, SavedNumbersMustBeInTheirRange) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* text;
  };
  // 9300000000 seconds would be 9.3e18 nanoseconds, just above the signed 64-bit maximum of about
  // 9.22e18. The PATCH case sends that maximum itself, so the range check must work on the raw
  // number before any conversion of units. The message repeats the number as it was sent.
  static constexpr Case kCases[] = {
      {"POST", "/api/sources", R"({"jitterSec":-1})", "jitterSec must be between 0 and 86400 seconds, got -1"},
      {"POST", "/api/sources", R"({"jitterSec":9300000000})",
       "jitterSec must be between 0 and 86400 seconds, got 9300000000"},
      {"PATCH", "/api/source/a", R"({"jitterSec":9223372036854775807})",
       "jitterSec must be between 0 and 86400 seconds, got 9223372036854775807"},
      {"POST", "/api/sources", R"({"retention":{"daily":-7}})", "retention.daily must be between 0 and 100000, got -7"},
      {"PATCH", "/api/source/a", R"({"retention":{"hourly":1,"monthly":100001}})",
       "retention.monthly must be between 0 and 100000, got 100001"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    ExpectError(Do(c.method, c.target, c.body), 400, c.text);
  }
  EXPECT_TRUE(saver_->saveCalls.empty());
  EXPECT_TRUE(saver_->optionCalls.empty());
  // Both upper bounds are inclusive: 86400 seconds and 100000 daily copies pass, while 100001 was
  // refused above.
  EXPECT_EQ(Do("POST", "/api/sources", R"({"jitterSec":86400,"retention":{"daily":100000}})").status, 200);
}

TEST_F(ConsoleTest, AFailedSaveKeepsTheSelectionForAnotherTry) {
  Do("POST", "/api/selection", R"({"action":"select","path":"E:\\Photos"})");
  saver_->failSave = Error("write console-sources.json: disk full");
  // The port's message reaches the client unchanged, with 500 because the error has no kind.
  ExpectError(Do("POST", "/api/sources", "{}"), 500, "write console-sources.json: disk full");
  saver_->failSave.reset();
  // Nothing is selected again before this save, so finding E:\Photos shows that the failed one
  // left the selection alone.
  EXPECT_EQ(Do("POST", "/api/sources", "{}").JSON()["sources"][0]["root"], "E:\\Photos");
}

TEST_F(ConsoleTest, EditingAndDeletingOneBackup) {
  // The cases below share this one backup and run in order, so the deletion has to come last.
  saver_->saved = {SavedSource{"console:00ff", "Docs", "C:\\Docs", {"/a"}, "0 2 * * *", {}}};
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* text;  // null: success
  };
  // The id is decoded twice, once with the URL and once on its own. "console%253A00ff" becomes
  // "console%3A00ff" and then "console:00ff"; "%25zz" becomes "%zz", which the second pass cannot
  // decode. "a%2Fb" already holds a slash after the first pass and counts as two segments.
  static constexpr Case kCases[] = {
      {"nothing after the slash", "PATCH", "/api/source/", "{}", 400, "a single backup id is required"},
      {"two segments", "PATCH", "/api/source/a/b", "{}", 400, "a single backup id is required"},
      {"encoded slash", "DELETE", "/api/source/a%2Fb", "", 400, "a single backup id is required"},
      {"bad escape after decoding", "DELETE", "/api/source/%25zz", "", 400, "bad backup id"},
      {"wrong method", "GET", "/api/source/x", "", 405, "method not allowed"},
      {"malformed body", "PATCH", "/api/source/console:00ff", "{", 400, "bad json body"},
      {"bad schedule", "PATCH", "/api/source/console:00ff", R"({"cron":"* * *"})", 400, nullptr},
      {"unknown id", "DELETE", "/api/source/console:beef", "", 404, "backup \"console:beef\" not found"},
      {"update keeps excludes", "PATCH", "/api/source/console%253A00ff", R"({"cron":"5 4 * * *"})", 200, nullptr},
      {"delete", "DELETE", "/api/source/console:00ff", "", 200, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.method, c.target, c.body);
    if (c.text) {
      ExpectError(r, c.status, c.text);
    } else {
      EXPECT_EQ(r.status, c.status) << r.body;
    }
    // This case has no fixed text in the table, since the rest of the message is the parser's
    // wording.
    if (std::string_view(c.name) == "bad schedule") {
      EXPECT_TRUE(r.body.starts_with("schedule: "));
    }
    if (std::string_view(c.name) == "update keeps excludes") {
      EXPECT_EQ(r.JSON()["sources"][0]["cron"], "5 4 * * *");
      EXPECT_EQ(r.JSON()["sources"][0]["excludes"], json::Value::parse(R"(["/a"])"));
      // An unset optional tells the port that the request said nothing about excludes, so the
      // saved "/a" is kept. An empty list would be a different request.
      EXPECT_FALSE(saver_->optionCalls.back().Excludes.has_value());
    }
  }
  // The delete case removed the sole entry, and the refused deletions before it did not.
  EXPECT_TRUE(saver_->saved.empty());
}

TEST_F(ConsoleTest, StatusListsEveryBackupWithLiveProgress) {
  SourceStatus s;
  s.ID = "console:1";
  s.Name = "Docs";
  s.HasRun = true;
  s.State = "RUNNING";
  // 1'714'564'800.25 seconds is 12:00:00.25 UTC on 1 May 2024, shown as 14:00:00.25 in the fixed
  // +02:00 zone. NextRun lies 3600 seconds after the whole second, hence 15:00:00+02:00.
  s.StartedAt = Time::FromUnixNanos(1'714'564'800'250'000'000, Zone::Fixed(7200));
  s.Progress = RunProgress{"RUNNING", 42.5, 100, 200, 50, 12, s.StartedAt};
  s.Origin = SourceOrigin(SourceOrigin::kFile);
  s.NextRun = Time::FromUnixNanos(1'714'568'400'000'000'000, Zone::Fixed(7200));
  s.Overdue = true;
  // Has just an id, to pin down how unset fields are written.
  SourceStatus fresh;
  fresh.ID = "console:2";
  oper_->statuses = {s, fresh};
  auto r = Do("GET", "/api/status");
  ASSERT_EQ(r.status, 200);
  auto v = r.JSON();
  EXPECT_EQ(v["sources"][0]["progress"]["percent"], 42.5);
  EXPECT_EQ(v["sources"][0]["startedAt"], "2024-05-01T14:00:00.25+02:00");
  EXPECT_FALSE(v["sources"][0].contains("filesSkipped"));
  EXPECT_FALSE(v["sources"][1].contains("progress"));
  EXPECT_EQ(v["sources"][0]["overdue"], true);
  EXPECT_EQ(v["sources"][1]["overdue"], false);
  // Unset fields differ in form: a finish time is written as the zero time and excludes as null,
  // while progress and nextRun are left out altogether. A client has to handle each form.
  EXPECT_EQ(v["sources"][1]["finishedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(v["sources"][1]["excludes"], nullptr);
  EXPECT_EQ(v["sources"][0]["origin"], "file");
  EXPECT_EQ(v["sources"][0]["nextRun"], "2024-05-01T15:00:00+02:00");
  EXPECT_EQ(v["sources"][1]["origin"], "console");
  EXPECT_FALSE(v["sources"][1].contains("nextRun")) << "no next run: the key is left out";
  oper_->statusErr = Error("read console sources: permission denied");
  ExpectError(Do("GET", "/api/status"), 500, "read console sources: permission denied");
}

// Follows one cached answer through a table of steps. Each step renames the backup behind the
// console's back, acts, and then asks for the status; the name shown tells whether the answer was
// built anew, and the call count confirms it.
TEST_F(ConsoleTest, StatusAnswersAreSharedForTheOperatorsMaxAgeUntilAChangeThroughTheConsole) {
  auto named = [](std::string name) {
    SourceStatus s;
    s.ID = "console:1";
    s.Name = std::move(name);
    return s;
  };
  auto shownName = [&] {
    auto r = Do("GET", "/api/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON()["sources"][0]["name"].get<std::string>();
  };
  oper_->runNow["console:1"] = RunOutcome(RunOutcome::kQueued);
  struct Step {
    const char* what;
    std::function<void()> act;  // between the state change and the next answer
    const char* shown;
    int reads;  // the operator's Statuses calls so far
  };
  const Step steps[] = {
      {"the first answer is built", [] {}, "one", 1},
      {"within the max age the earlier answer is served", [&] { clock_.Advance(std::chrono::milliseconds(200)); },
       "one", 1},
      {"past the max age it is built again", [&] { clock_.Advance(std::chrono::milliseconds(100)); }, "two", 2},
      {"a run started through the console is shown at once",
       [&] { EXPECT_EQ(Do("POST", "/api/run", R"({"id":"console:1"})").status, 200); }, "three", 3},
      {"a refused call counts as a change too", [&] { Do("POST", "/api/run", "{"); }, "four", 4},
      {"reads do not", [&] { Do("GET", "/api/runs?source=console:1"); }, "four", 4},
  };
  // The clock steps are chosen around this limit: 200 ms is within it, and 200 + 100 = 300 ms is
  // past it.
  oper_->statusMaxAge = std::chrono::milliseconds(250);
  // The operator's name at each step. In the second step it is already "two" while "one" is still
  // served; in the last it is "five" while "four" stays, because a GET does not drop the cached
  // answer.
  const char* names[] = {"one", "two", "two", "three", "four", "five"};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].what);
    {
      std::lock_guard lock(oper_->mu);
      oper_->statuses = {named(names[i])};
    }
    // Runs after the rename, so an action that drops the cached answer makes the new name visible
    // at once.
    steps[i].act();
    EXPECT_EQ(shownName(), steps[i].shown);
    EXPECT_EQ(oper_->statusCalls, steps[i].reads);
  }
  // Without a max age every answer is read anew.
  oper_->statusMaxAge = Duration::zero();
  oper_->statuses = {named("six")};
  // No time has passed since "four" was served, so a zero max age must bypass the kept answer.
  EXPECT_EQ(shownName(), "six");
  EXPECT_EQ(oper_->statusCalls, 5);
  // A failed read is answered as a failure and never served again.
  oper_->statusMaxAge = std::chrono::milliseconds(250);
  // 300 ms is past the 250 ms limit, so no earlier answer can hide the failing read.
  clock_.Advance(std::chrono::milliseconds(300));
  oper_->statusErr = Error("read console sources: permission denied");
  ExpectError(Do("GET", "/api/status"), 500, "read console sources: permission denied");
  oper_->statusErr.reset();
  // The clock has not moved since the failure. Getting "six" means the error was not kept; the
  // count goes from 5 to 7, one read for the failure and one for this answer.
  EXPECT_EQ(shownName(), "six");
  EXPECT_EQ(oper_->statusCalls, 7);
}

TEST_F(ConsoleTest, FailuresAnswerWithTheStatusOfTheirIdentity) {
  // A fixed identity without a kind, which must be answered like a plain error.
  constexpr Sentinel kTestPlain{"store: locked"};
  struct Case {
    const char* name;
    Error err;
    int status;
  };
  // The status follows the error's identity, which survives wrap(), and not its text: the same
  // words "backup \"x\" not found" give 500 as a plain error and 404 with kNotFoundError. An error
  // with no kind counts as the agent's own failure.
  const Case cases[] = {
      {"our fault", Error("read console sources: permission denied"), 500},
      {"fixed error without a kind", Error(kTestPlain).wrap("list"), 500},
      {"words alone decide nothing", Error("backup \"x\" not found"), 500},
      {"not found", Error(kNotFoundError, "backup \"x\" not found"), 404},
      {"not found under a wrap", Error(kNotFoundError, "record not found").wrap("backup \"x\""), 404},
      {"the user's mistake", Error(kInvalidInput, "the folder /x does not exist"), 400},
      {"managed elsewhere", Error(kConflictError, "this backup is managed in the configuration file"), 409},
      {"busy", Error(kTestBusy).wrap("run"), 503},
      {"stopping", Error(kCanceled).wrap("list runs"), 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oper_->statusErr = c.err;
    // The body carries the whole message, including what wrap() put in front.
    ExpectError(Do("GET", "/api/status"), c.status, c.err.message());
  }
  // Set-up failures are the user's to correct in the form unless they say otherwise.
  setuper_->result = Error("enrol: the code has expired");
  ExpectError(Do("POST", "/api/setup", "{}"), 400, "enrol: the code has expired");
  setuper_->result = Error(kTestBusy);
  EXPECT_EQ(Do("POST", "/api/setup", "{}").status, 503);
}

TEST_F(ConsoleTest, RunStartsOneBackup) {
  // The map sets what the operator answers for an id, an outcome or an error. "nope" has no entry
  // and is reported as not found.
  oper_->runNow["console:1"] = RunOutcome(RunOutcome::kAlreadyQueued);
  oper_->runNow["console:busy"] = Error(kTestBusy);
  EXPECT_EQ(Do("POST", "/api/run", R"({"id":"console:1"})").body, "{\"ok\":true,\"outcome\":\"already-queued\"}\n");
  ExpectError(Do("POST", "/api/run", R"({"id":"nope"})"), 404, "agent: source \"nope\" not found");
  ExpectError(Do("POST", "/api/run", R"({"id":"console:busy"})"), 503,
              "agent: all backup workers are busy and the queue is full");
  ExpectError(Do("POST", "/api/run", R"({"id":)"), 400, "bad json body");
  ExpectError(Do("GET", "/api/run"), 405, "method not allowed");
  // Just the requests that passed the method and body checks got through. Calls that the operator
  // itself refused are recorded too.
  EXPECT_EQ(oper_->runNowCalls, (std::vector<std::string>{"console:1", "nope", "console:busy"}));
}

TEST_F(ConsoleTest, RunAllStartsEveryBackupAndNamesFailures) {
  // With no backups the list is [], not null, and there is no "failed" key.
  EXPECT_EQ(Do("POST", "/api/run-all").body, "{\"started\":[]}\n");
  SourceStatus a, b, c;
  a.ID = "1", a.Name = "Docs";
  b.ID = "2", b.Name = "Photos";
  c.ID = "3", c.Name = "Music";
  oper_->statuses = {a, b, c};
  oper_->runNow["1"] = RunOutcome(RunOutcome::kQueued);
  oper_->runNow["2"] = RunOutcome(RunOutcome::kAlreadyQueued);
  oper_->runNow["3"] = Error("agent: shutting down");
  // The body is not parsed, so text that is not JSON does no harm.
  auto r = Do("POST", "/api/run-all", "not json at all");
  // A backup that was already queued counts as started. Failures are keyed by the backup's name,
  // not its id, and one failure does not stop the others.
  EXPECT_EQ(r.body, "{\"started\":[\"Docs\",\"Photos\"],\"failed\":{\"Music\":\"agent: shutting down\"}}\n");
}

TEST_F(ConsoleTest, PauseAndResumeAreShownInTheStatusAndRunAnswers) {
  EXPECT_FALSE(Do("GET", "/api/status").JSON().contains("pausedUntil")) << "not paused: no key";
  auto r = Do("POST", "/api/pause", R"({"hours":24})");
  ASSERT_EQ(r.status, 200) << r.body;
  // 24 hours after 2023-11-14T22:13:20Z. The port receives the length as a duration, and the
  // answer gives the moment the pause ends.
  EXPECT_EQ(r.body, "{\"ok\":true,\"pausedUntil\":\"2023-11-15T22:13:20Z\"}\n");
  EXPECT_EQ(oper_->pauseCalls, std::vector<Duration>{24h});
  EXPECT_EQ(Do("GET", "/api/status").JSON()["pausedUntil"], "2023-11-15T22:13:20Z");

  oper_->runNow["console:1"] = RunOutcome(RunOutcome::kQueued);
  EXPECT_EQ(Do("POST", "/api/run", R"({"id":"console:1"})").body,
            "{\"ok\":true,\"outcome\":\"queued\",\"pausedUntil\":\"2023-11-15T22:13:20Z\"}\n")
      << "a manual backup runs during a pause and its answer says the agent is paused";

  r = Do("DELETE", "/api/pause");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(oper_->resumeCalls, 1);
  // Resuming takes the key away again, so a client tells a paused agent by the key's presence.
  EXPECT_FALSE(Do("GET", "/api/status").JSON().contains("pausedUntil"));

  // A pause that cannot be recorded must not be reported as success.
  oper_->pauseErr = Error("record the pause: disk I/O error");
  ExpectError(Do("POST", "/api/pause", R"({"hours":1})"), 500, "record the pause: disk I/O error");
}

TEST_F(ConsoleTest, PauseRefusesBadLengthsWithOneSentence) {
  struct Case {
    const char* name;
    const char* method;
    const char* body;
    int status;
    const char* text;
  };
  // Two sentences cover the refusals: this one when the body is no object with an "hours" member,
  // the next when the member is there but is not a whole number in range. 720 hours are 30 days.
  const char* wantBody = "send the pause length as {\"hours\": N} with N from 1 to 720";
  const char* wantRange = "hours must be a whole number from 1 to 720";
  // 1e300 fits no integer type, so the range has to be checked before the number is converted. The
  // text "24" is refused and not converted.
  const Case cases[] = {
      {"no body", "POST", "", 400, wantBody},
      {"not json", "POST", "{\"hours\":", 400, wantBody},
      {"no hours", "POST", "{\"days\":2}", 400, wantBody},
      {"an array", "POST", "[24]", 400, wantBody},
      {"zero", "POST", "{\"hours\":0}", 400, wantRange},
      {"negative", "POST", "{\"hours\":-3}", 400, wantRange},
      {"over thirty days", "POST", "{\"hours\":721}", 400, wantRange},
      {"a fraction", "POST", "{\"hours\":1.5}", 400, wantRange},
      {"text", "POST", "{\"hours\":\"24\"}", 400, wantRange},
      {"huge", "POST", "{\"hours\":1e300}", 400, wantRange},
      {"wrong method", "PUT", "{\"hours\":1}", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Do(c.method, "/api/pause", c.body), c.status, c.text);
  }
  EXPECT_TRUE(oper_->pauseCalls.empty());
  EXPECT_EQ(Do("POST", "/api/pause", R"({"hours":720})").status, 200) << "the longest pause";
  // The value decides, not its notation: 1.0 passes where 1.5 was refused.
  EXPECT_EQ(Do("POST", "/api/pause", R"({"hours":1.0})").status, 200) << "a whole number written as a fraction";
}

TEST_F(ConsoleTest, RunsLimitIsCheckedAndCapped) {
  struct Case {
    const char* query;
    int status;
    int limit;  // what the port was asked for
  };
  // A missing or empty limit means 25 and anything above 500 is cut to 500. Zero, negative numbers
  // and letters are refused, and so is a request without a source, even with a good limit.
  static constexpr Case kCases[] = {
      {"source=s", 200, 25},         {"source=s&limit=", 200, 25}, {"source=s&limit=9999", 200, 500},
      {"source=s&limit=7", 200, 7},  {"source=s&limit=0", 400, 0}, {"source=s&limit=-3", 400, 0},
      {"source=s&limit=ab", 400, 0}, {"limit=5", 400, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    // Cleared for each case, so that the size check below counts this request alone.
    oper_->runsCalls.clear();
    auto r = Do("GET", std::string("/api/runs?") + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      ASSERT_EQ(oper_->runsCalls.size(), 1u);
      EXPECT_EQ(oper_->runsCalls[0].second, c.limit);
    } else {
      EXPECT_TRUE(oper_->runsCalls.empty());
    }
  }
  ExpectError(Do("GET", "/api/runs?limit=0&source=s"), 400, "limit must be a positive number");
  ExpectError(Do("GET", "/api/runs"), 400, "source required");
  // No runs are written as null, as in the sources answer, while the search endpoint writes [].
  EXPECT_EQ(Do("GET", "/api/runs?source=s").body, "{\"runs\":null}\n");
}

TEST_F(ConsoleTest, SnapshotsAndBrowsing) {
  oper_->snapshots = {Snapshot{"k1", Time::FromUnix(1'700'000'000), 10, 2}};
  EXPECT_EQ(Do("GET", "/api/snapshots?source=console:1").body,
            R"({"snapshots":[{"id":"k1","createdAt":"2023-11-14T22:13:20Z","sizeBytes":10,"fileCount":2}]})"
            "\n");
  ExpectError(Do("GET", "/api/snapshots"), 400, "source required");
  // The "not found" identity under the wrap gives 404, and the message names the backup that was
  // asked for.
  ExpectError(Do("GET", "/api/snapshots?source=missing"), 404, "backup \"missing\": state: record not found");

  oper_->browse = {BrowseEntry{"docs/a.txt", "a.txt", false, 3}};
  EXPECT_EQ(Do("GET", "/api/browse?snapshot=k1").body,
            R"({"entries":[{"path":"docs/a.txt","name":"a.txt","isDir":false,"size":3}]})"
            "\n");
  // %2F is decoded to a slash, and of a repeated parameter the first value counts.
  Do("GET", "/api/browse?snapshot=k1&path=docs%2Fsub&path=ignored");
  // A request without a path reaches the port with an empty string.
  EXPECT_EQ(oper_->browseCalls, (std::vector<std::pair<std::string, std::string>>{{"k1", ""}, {"k1", "docs/sub"}}));
  ExpectError(Do("GET", "/api/browse?path=x"), 400, "snapshot required");
}

TEST_F(ConsoleTest, SearchTrimsTheQueryAndClampsTheLimit) {
  struct Case {
    const char* query;
    int limit;  // 0: the port is not called
  };
  // "+a+" decodes to " a " and is trimmed to one letter, which is too short to search for; two
  // letters are enough. Unlike the runs endpoint, a bad limit is not refused here: letters and -1
  // fall back to 200, and 5000 is cut to 1000.
  static constexpr Case kCases[] = {
      {"snapshot=k&q=+a+", 0},
      {"snapshot=k&q=", 0},
      {"snapshot=k&q=ab", 200},
      {"snapshot=k&q=ab&limit=letters", 200},
      {"snapshot=k&q=ab&limit=5000", 1000},
      {"snapshot=k&q=ab&limit=-1", 200},
      {"snapshot=k&q=ab&limit=20", 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    oper_->searchCalls.clear();
    auto r = Do("GET", std::string("/api/search?") + c.query);
    ASSERT_EQ(r.status, 200);
    // Too short a query is no error: it gets an empty result with 200, and the port is spared the
    // call.
    if (c.limit == 0) {
      EXPECT_EQ(r.body, "{\"entries\":[],\"truncated\":false}\n");
      EXPECT_TRUE(oper_->searchCalls.empty());
    } else {
      ASSERT_EQ(oper_->searchCalls.size(), 1u);
      // Field 2 of a recorded call is the limit; field 1, used further down, is the trimmed query.
      EXPECT_EQ(std::get<2>(oper_->searchCalls[0]), c.limit);
      EXPECT_EQ(r.body, "{\"entries\":[],\"truncated\":false}\n") << "entries are never null";
    }
  }
  Do("GET", "/api/search?snapshot=k&q=%20%20report%20");
  EXPECT_EQ(std::get<1>(oper_->searchCalls.back()), "report");
  // A missing snapshot is refused, though a missing search term would not be.
  ExpectError(Do("GET", "/api/search?q=abc"), 400, "snapshot required");
}

TEST_F(ConsoleTest, ParallelSavesOfDifferentFoldersAllStay) {
  constexpr int kSaves = 50;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kSaves; ++i) {
    threads.emplace_back([this, i] {
      // The raw string keeps both backslashes because the path is pasted into a JSON string;
      // parsing turns D:\\Folder07 into D:\Folder07.
      std::string path = fmt::format(R"(D:\\Folder{:02})", i);
      auto sel = Do("POST", "/api/selection", R"({"action":"select","path":")" + path + "\"}");
      EXPECT_EQ(sel.status, 200);
      // A save takes whatever is selected at that moment, so it may carry folders chosen by other
      // threads. One that started from an older selection must not drop folders saved since.
      auto saved = Do("POST", "/api/sources", "{}");
      EXPECT_EQ(saved.status, 200);
    });
  }
  // Joins the threads, so the list is read after the last save has been answered.
  threads.clear();
  auto list = Do("GET", "/api/sources").JSON()["sources"];
  ASSERT_EQ(list.size(), size_t{kSaves});
  std::set<std::string> roots;
  for (const auto& s : list) roots.insert(s["root"].get<std::string>());
  // Many saves repeat the same folders. Fifty entries with fifty distinct roots show that none was
  // lost and none was stored twice.
  EXPECT_EQ(roots.size(), size_t{kSaves});
  EXPECT_TRUE(roots.contains(R"(D:\Folder00)"));
  EXPECT_TRUE(roots.contains(R"(D:\Folder49)"));
}

}  // namespace
}  // namespace fh::localapi
