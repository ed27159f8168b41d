// Restore jobs through the console: started, watched, cancelled and expired.
#include <regex>

#include "localapi/test_fixture.h"

namespace fh::localapi {
namespace {

class RestoreTest : public ConsoleTest {
 protected:
  std::string start(std::string_view body = R"({"snapshotId":"k1","target":"C:\\Restore","select":["docs"]})") {
    auto r = Do("POST", "/api/restore", std::string(body));
    EXPECT_EQ(r.status, 202) << r.body;
    return r.JSON()["id"].get<std::string>();
  }
  json::Value status(const std::string& id) { return Do("GET", "/api/restore/status?id=" + id).JSON(); }
  // The job's task finishes on its own thread after the port returns; wait for its record.
  json::Value awaitDone(const std::string& id) {
    for (;;) {
      auto v = status(id);
      if (v["state"] != "running") return v;
      std::this_thread::yield();
    }
  }
};

TEST_F(RestoreTest, StartAnswers202WithARunningJob) {
  auto r = Do("POST", "/api/restore", R"({"snapshotId":"k1","target":"C:\\Restore","conflict":"Overwrite"})");
  ASSERT_EQ(r.status, 202);
  auto v = r.JSON();
  EXPECT_TRUE(std::regex_match(v["id"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(v["state"], "running");
  EXPECT_EQ(v["snapshotId"], "k1");
  EXPECT_EQ(v["target"], "C:\\Restore");
  EXPECT_EQ(v["startedAt"], "2024-05-01T12:00:00Z");
  EXPECT_FALSE(v.contains("finishedAt"));
  EXPECT_FALSE(v.contains("progress"));
  oper->AwaitRestores(1);
  EXPECT_EQ(oper->restoreCalls[0].Conflict, "Overwrite") << "the agent maps the policy";
  clock.Advance(90s);
  oper->ReleaseRestores({});
  auto done = awaitDone(v["id"]);
  EXPECT_EQ(done["state"], "succeeded");
  EXPECT_EQ(done["finishedAt"], "2024-05-01T12:01:30Z");
}

TEST_F(RestoreTest, BadRequestsRegisterNothing) {
  struct Case {
    const char* body;
    int status;
    const char* text;
  };
  static constexpr Case kCases[] = {
      {R"({"snapshotId":"k1"})", 400, "snapshotId and target are required"},
      {R"({"target":"C:\\x"})", 400, "snapshotId and target are required"},
      {R"({"snapshotId":"k1","target":)", 400, "bad json body"},
      {R"({"snapshotId":"k1","target":"x","select":"docs"})", 400, "bad json body"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    ExpectError(Do("POST", "/api/restore", c.body), c.status, c.text);
  }
  ExpectError(Do("GET", "/api/restore"), 405, "method not allowed");
  EXPECT_EQ(Do("GET", "/api/restore/status").body, "{\"jobs\":[]}\n");
  EXPECT_TRUE(oper->restoreCalls.empty());
}

TEST_F(RestoreTest, ProgressAndFailureShowInTheJob) {
  oper->restoreProgress = RestoreProgress{3, 10, 300, 1000, 30, 42};
  auto id = start();
  oper->AwaitRestores(1);
  auto running = status(id);
  EXPECT_EQ(running["progress"],
            json::Value::parse(
                R"({"filesDone":3,"filesTotal":10,"bytesDone":300,"bytesTotal":1000,"percent":30,"remainingSec":42})"));
  // A target that cannot be created fails in the engine; the job carries its text.
  oper->ReleaseRestores(Error("mkdir C:\\Restore: access is denied").wrap("restore"));
  auto done = awaitDone(id);
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["error"], "restore: mkdir C:\\Restore: access is denied");
}

TEST_F(RestoreTest, CancelEndsTheJobAsCancelled) {
  auto id = start();
  oper->AwaitRestores(1);
  ExpectError(Do("POST", "/api/restore/cancel"), 400, "id required");
  ExpectError(Do("POST", "/api/restore/cancel?id=0000000000000000"), 404, "no running restore with that id");
  ExpectError(Do("GET", "/api/restore/cancel?id=" + id), 405, "method not allowed");
  EXPECT_EQ(Do("POST", "/api/restore/cancel?id=" + id).body, "{\"ok\":true}\n");
  auto done = awaitDone(id);
  EXPECT_EQ(done["state"], "cancelled");
  ExpectError(Do("POST", "/api/restore/cancel?id=" + id), 404, "no running restore with that id");
}

TEST_F(RestoreTest, CancelledWinsOverALateSuccess) {
  oper->holdAfterCancel = true;
  auto id = start();
  oper->AwaitRestores(1);
  EXPECT_EQ(Do("POST", "/api/restore/cancel?id=" + id).status, 200);
  EXPECT_EQ(Do("POST", "/api/restore/cancel?id=" + id).status, 200) << "still returning";
  oper->ReleaseRestores({});
  EXPECT_EQ(awaitDone(id)["state"], "cancelled");
}

TEST_F(RestoreTest, ListShowsRunningFirstAndForgetsExpiredJobs) {
  oper->ReleaseRestores({});
  auto old = start();
  awaitDone(old);
  clock.Advance(1min);
  auto fresh = std::make_shared<fake::Operator>();
  oper = fresh;
  withOperator = true;
  Rebuild();
  // Rebuilding forgets restore jobs; the old job is gone with its registry.
  ExpectError(Do("GET", "/api/restore/status?id=" + old), 404, "no such restore job");
  auto first = start();
  clock.Advance(1min);
  auto second = start();
  fresh->AwaitRestores(2);
  Do("POST", "/api/restore/cancel?id=" + first);
  awaitDone(first);
  clock.Advance(1min);
  auto third = start();
  auto list = Do("GET", "/api/restore/status").JSON()["jobs"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], third);
  EXPECT_EQ(list[1]["id"], second);
  EXPECT_EQ(list[2]["id"], first);
  clock.Advance(61min);
  EXPECT_EQ(status(first)["state"], "cancelled") << "reachable until a list or start reaps it";
  EXPECT_EQ(Do("GET", "/api/restore/status").JSON()["jobs"].size(), 2u);
  ExpectError(Do("GET", "/api/restore/status?id=" + first), 404, "no such restore job");
  fresh->ReleaseRestores({});
  awaitDone(second);
  awaitDone(third);
}

}  // namespace
}  // namespace fh::localapi
