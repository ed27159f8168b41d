// Restore jobs through the console: started, watched, cancelled and expired.
#include <filesystem>
#include <regex>

#include "base/files.h"

#include "localapi/test_fixture.h"

namespace fh::localapi {
namespace {

// An absolute folder on the machine the test runs on.
const std::string kTarget = PathToUtf8(std::filesystem::temp_directory_path() / "Restore");

// The snapshot id is overwritten whatever the caller put there, while a target already in `v` is
// kept, so a test can send a bad target but not another snapshot.
std::string restoreBody(json::Value v) {
  v["snapshotId"] = "k1";
  if (!v.contains("target")) v["target"] = kTarget;
  return json::Marshal(v);
}

// Drives restore jobs through the console's HTTP replies, so the tests see the state words, times
// and messages a client would see. The restore itself is played by the fake operator, which a test
// holds and releases.
class RestoreTest : public ConsoleTest {
 protected:
  // Posts a restore and returns the new job's id. The 202 check does not stop the test, so the
  // body is read as JSON even after a refusal.
  std::string start(const std::string& body = restoreBody(json::Value{{"select", {"docs"}}})) {
    auto r = Do("POST", "/api/restore", body);
    EXPECT_EQ(r.status, 202) << r.body;
    return r.JSON()["id"].get<std::string>();
  }
  json::Value status(const std::string& id) { return Do("GET", "/api/restore/status?id=" + id).JSON(); }
  // The job's task finishes on its own thread after the port returns; wait for its record.
  json::Value awaitDone(const std::string& id) {
    // Spins without a time limit, so a test must release or cancel the fake's restore before it
    // waits here, or the loop would not end.
    for (;;) {
      auto v = status(id);
      if (v["state"] != "running") return v;
      std::this_thread::yield();
    }
  }
};

TEST_F(RestoreTest, StartAnswers202WithARunningJob) {
  auto r = Do("POST", "/api/restore", restoreBody(json::Value{{"conflict", "Overwrite"}}));
  ASSERT_EQ(r.status, 202);
  auto v = r.JSON();
  // Ids are exactly 16 lower-case hex digits, since regex_match has to cover the whole string.
  EXPECT_TRUE(std::regex_match(v["id"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(v["state"], "running");
  EXPECT_EQ(v["snapshotId"], "k1");
  EXPECT_EQ(v["target"], kTarget);
  EXPECT_EQ(v["startedAt"], "2024-05-01T12:00:00Z");
  EXPECT_FALSE(v.contains("finishedAt"));
  // The reply is a copy of the record taken at the start, so it holds no progress even if the
  // restore thread has already begun to report some.
  EXPECT_FALSE(v.contains("progress"));
  // The restore runs on a thread of its own; waiting until the fake has been entered makes
  // restoreCalls[0] exist before it is read below.
  oper_->AwaitRestores(1);
  // The choice was sent as "Overwrite"; only the letter case differs from the known "overwrite",
  // and that is enough to fall back to skip.
  EXPECT_EQ(v["conflict"], "skip") << "an unknown choice is skip, and the reply says so";
  EXPECT_EQ(oper_->restoreCalls[0].Conflict, "skip");
  // The clock moves while the restore is still held, so the finish is stamped 90 seconds after
  // 12:00:00, which gives 12:01:30.
  clock_.Advance(90s);
  oper_->ReleaseRestores({});
  auto done = awaitDone(v["id"]);
  EXPECT_EQ(done["state"], "succeeded");
  EXPECT_EQ(done["finishedAt"], "2024-05-01T12:01:30Z");
}

// A restore that wrote nothing is not a bare "succeeded": the job carries what was restored,
// what was skipped and why, and the conflict choice that was in force.
TEST_F(RestoreTest, FinishedJobSaysWhatWasRestoredAndSkipped) {
  struct Case {
    const char* name;
    const char* conflict;  // as sent; null: not sent
    const char* stated;
    RestoreSummary summary;
    const char* message;  // null: none
  };
  // The messages come from withMessage. With 0 restored and 2 skipped it writes the "nothing was
  // restored" form and adds only the first reason; with 5 and 1 it writes "5 files restored and 1
  // skipped" and the reason. With no skips the summary passes through with its message empty.
  const Case kCases[] = {
      {"all skipped by the default choice", nullptr, "skip",
       RestoreSummary{0,
                      0,
                      2,
                      {{"/r/a.txt", "already exists; the file that was there is kept"},
                       {"/r/b.txt", "already exists; the file that was there is kept"}},
                      ""},
       "nothing was restored: 2 items were skipped: already exists; the file that was there is kept"},
      {"a link left alone", "overwrite", "overwrite",
       RestoreSummary{5, 500, 1, {{"/r/docs", "a symbolic link or junction stands here"}}, ""},
       "5 files restored and 1 skipped: a symbolic link or junction stands here"},
      {"everything restored", "keep-both", "keep-both", RestoreSummary{3, 300, 0, {}, ""}, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own operator and a rebuilt server, so no summary, release or job carries
    // over from the case before.
    auto fresh = std::make_shared<fake::Operator>();
    oper_ = fresh;
    withOperator_ = true;
    Rebuild();
    fresh->restoreSummary = c.summary;
    // Released before the start, so the restore returns its summary without being held; the
    // summary therefore has to be set first.
    fresh->ReleaseRestores({});
    json::Value body = json::Value::object();
    // A null choice leaves the key out altogether, which tests the default rather than an empty or
    // unknown value.
    if (c.conflict) body["conflict"] = c.conflict;
    auto r = Do("POST", "/api/restore", restoreBody(body));
    ASSERT_EQ(r.status, 202) << r.body;
    // The choice is settled before the job is registered, so the 202 reply and the finished record
    // must state the same one.
    EXPECT_EQ(r.JSON()["conflict"], c.stated);
    auto done = awaitDone(r.JSON()["id"]);
    EXPECT_EQ(done["state"], "succeeded");
    EXPECT_EQ(done["conflict"], c.stated);
    EXPECT_EQ(done["result"]["filesRestored"], c.summary.FilesRestored);
    EXPECT_EQ(done["result"]["filesSkipped"], c.summary.FilesSkipped);
    EXPECT_EQ(done["result"]["skipped"].size(), c.summary.Skipped.size());
    if (c.message) {
      EXPECT_EQ(done["result"]["message"], c.message);
    } else {
      // An empty message is left out of the JSON instead of being sent as an empty string.
      EXPECT_FALSE(done["result"].contains("message"));
    }
  }
}

// Sends requests that must be refused before a job exists, then checks both the job list and the
// operator's calls for traces of them.
TEST_F(RestoreTest, BadRequestsRegisterNothing) {
  struct Case {
    const char* body;
    int status;
    const char* text;
  };
  // A missing field, broken JSON and a value of the wrong type are told apart: "select" given as a
  // string instead of a list counts as a bad body. "Restore" and "./Restore" are well formed but
  // relative, so they reach the path test.
  static constexpr Case kCases[] = {
      {R"({"snapshotId":"k1"})", 400, "snapshotId and target are required"},
      {R"({"target":"C:\\x"})", 400, "snapshotId and target are required"},
      {R"({"snapshotId":"k1","target":)", 400, "bad json body"},
      {R"({"snapshotId":"k1","target":"x","select":"docs"})", 400, "bad json body"},
      {R"({"snapshotId":"k1","target":"Restore"})", 400, "the restore target must be an absolute path"},
      {R"({"snapshotId":"k1","target":"./Restore"})", 400, "the restore target must be an absolute path"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    ExpectError(Do("POST", "/api/restore", c.body), c.status, c.text);
  }
  // A NUL or another control character would cut the path short or steer it elsewhere.
  struct Bad {
    // These are std::string because a NUL has to survive inside the value; a plain C string would
    // end at it and the case would test nothing.
    std::string target;
    std::vector<std::string> select;
    const char* text;
  };
  // The NUL is appended as a character for the same reason. The last case shows that DEL, 0x7f,
  // counts as a control character although it lies above the printable range.
  const Bad kBad[] = {
      {kTarget + std::string(1, '\0') + "x", {}, "the restore target must not contain control characters"},
      {kTarget + "\nx", {}, "the restore target must not contain control characters"},
      {kTarget, {std::string("docs") + '\0' + "/../x"}, "a restore selection must not contain control characters"},
      {kTarget, {"docs\x7f"}, "a restore selection must not contain control characters"},
  };
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.text);
    json::Value v{{"target", b.target}};
    // An empty selection is left out, so the first two cases can fail on the target alone.
    if (!b.select.empty()) v["select"] = b.select;
    ExpectError(Do("POST", "/api/restore", restoreBody(v)), 400, b.text);
  }
  ExpectError(Do("GET", "/api/restore"), 405, "method not allowed");
  // An empty list shows that no refused request left a record behind, not even a failed one.
  EXPECT_EQ(Do("GET", "/api/restore/status").body, "{\"jobs\":[]}\n");
  EXPECT_TRUE(oper_->restoreCalls.empty());
}

TEST_F(RestoreTest, ProgressAndFailureShowInTheJob) {
  // Set before the start because the fake reports it from inside the restore; by the time
  // AwaitRestores returns it must already be in the record.
  oper_->restoreProgress = RestoreProgress{3, 10, 300, 1000, 30, 42};
  auto id = start();
  oper_->AwaitRestores(1);
  auto running = status(id);
  EXPECT_EQ(running["progress"],
            json::Value::parse(
                R"({"filesDone":3,"filesTotal":10,"bytesDone":300,"bytesTotal":1000,"percent":30,"remainingSec":42})"));
  // A target that cannot be created fails in the engine; the job carries its text.
  oper_->ReleaseRestores(Error("mkdir C:\\Restore: access is denied").wrap("restore"));
  auto done = awaitDone(id);
  EXPECT_EQ(done["state"], "failed");
  // The error text reaches the record whole, with the prefix added by wrap in front of the
  // engine's own words.
  EXPECT_EQ(done["error"], "restore: mkdir C:\\Restore: access is denied");
}

// Nothing releases the fake here: cancelling the job's context is what makes its restore return.
// The refused requests come first and must leave the job running, which the successful cancel
// after them proves.
TEST_F(RestoreTest, CancelEndsTheJobAsCancelled) {
  auto id = start();
  oper_->AwaitRestores(1);
  ExpectError(Do("POST", "/api/restore/cancel"), 400, "id required");
  ExpectError(Do("POST", "/api/restore/cancel?id=0000000000000000"), 404, "no running restore with that id");
  ExpectError(Do("GET", "/api/restore/cancel?id=" + id), 405, "method not allowed");
  EXPECT_EQ(Do("POST", "/api/restore/cancel?id=" + id).body, "{\"ok\":true}\n");
  auto done = awaitDone(id);
  EXPECT_EQ(done["state"], "cancelled");
  // Stop returns false for a finished job, so a late cancel gets the same 404 as an unknown id.
  ExpectError(Do("POST", "/api/restore/cancel?id=" + id), 404, "no running restore with that id");
}

// Has the restore return success after its job was cancelled. The job thread then passes no error
// to Finish but a context that is done, and the cancellation must decide the state.
TEST_F(RestoreTest, CancelledWinsOverALateSuccess) {
  oper_->holdAfterCancel = true;
  auto id = start();
  oper_->AwaitRestores(1);
  EXPECT_EQ(Do("POST", "/api/restore/cancel?id=" + id).status, 200);
  // Until the restore returns the record still says running, so a repeated cancel is accepted
  // again.
  EXPECT_EQ(Do("POST", "/api/restore/cancel?id=" + id).status, 200) << "still returning";
  oper_->ReleaseRestores({});
  EXPECT_EQ(awaitDone(id)["state"], "cancelled");
}

// Covers the order of the list and the expiry of records, with the clock moved by hand so that
// every start has its own time.
TEST_F(RestoreTest, ListShowsRunningFirstAndForgetsExpiredJobs) {
  oper_->ReleaseRestores({});
  auto old = start();
  awaitDone(old);
  clock_.Advance(1min);
  auto fresh = std::make_shared<fake::Operator>();
  oper_ = fresh;
  withOperator_ = true;
  Rebuild();
  // Rebuilding forgets restore jobs; the old job is gone with its registry.
  ExpectError(Do("GET", "/api/restore/status?id=" + old), 404, "no such restore job");
  auto first = start();
  clock_.Advance(1min);
  auto second = start();
  // Both restores must be inside the fake before one is cancelled, so that the cancel reaches a
  // restore in progress.
  fresh->AwaitRestores(2);
  Do("POST", "/api/restore/cancel?id=" + first);
  awaitDone(first);
  clock_.Advance(1min);
  auto third = start();
  auto list = Do("GET", "/api/restore/status").JSON()["jobs"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], third);
  EXPECT_EQ(list[1]["id"], second);
  EXPECT_EQ(list[2]["id"], first);
  // The first job ended at 12:02 and the clock now goes from 12:03 to 13:04, so its record is 62
  // minutes old and past the hour. The second and third started over an hour ago too, but they
  // still run and are kept.
  clock_.Advance(61min);
  EXPECT_EQ(status(first)["state"], "cancelled") << "reachable until a list or start reaps it";
  // Listing drops the expired record, which leaves two; the lookup by id just above did not drop
  // it.
  EXPECT_EQ(Do("GET", "/api/restore/status").JSON()["jobs"].size(), 2u);
  ExpectError(Do("GET", "/api/restore/status?id=" + first), 404, "no such restore job");
  fresh->ReleaseRestores({});
  awaitDone(second);
  awaitDone(third);
}

// With the agent's restore jobs in the ports, the console starts its restores there: a job
// outlives a rebuild of the console, and once the agent has closed its jobs (cancelling and
// waiting for the running one) a start is answered 503.
TEST_F(RestoreTest, TheAgentsJobsOutliveARebuildAndRefuseOnceClosed) {
  // The lambda holds its own reference to the operator, so the jobs do not depend on what the
  // fixture's oper_ points to later.
  auto agentJobs = std::make_shared<RestoreJobs>(
      [op = oper_](const Context& ctx, const RestoreRequest& req, const Operator::RestoreProgressFunc& progress) {
        return op->Restore(ctx, req, progress);
      },
      clock_);
  // Builds a new server around the same RestoreJobs object, which the test also holds, so
  // replacing the server does not destroy the jobs.
  auto serve = [&] {
    Ports p;
    p.token = kToken;
    p.oper = oper_;
    p.restores = agentJobs;
    p.clock = &clock_;
    server_ = Server::New(std::move(p));
  };
  serve();
  auto id = start();
  oper_->AwaitRestores(1);
  serve();
  EXPECT_EQ(status(id)["state"], "running");
  // The restore was not released, so it ends only because Close cancels it. Close also joins the
  // thread, which is why the state can be read at once without awaitDone.
  agentJobs->Close();
  EXPECT_EQ(status(id)["state"], "cancelled") << "Close returns once the job has ended";
  ExpectError(Do("POST", "/api/restore", restoreBody(json::Value::object())), 503,
              "restores are not taken while the agent stops; start it again once it is back");
}

}  // namespace
}  // namespace fh::localapi
