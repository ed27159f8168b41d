/*
 * Drives a Server through its handler and checks status, headers and exact body text. The function
 * ports and the with… switches are read when the Server is built, so a test that changes them
 * calls Rebuild before the next request. The fakes are shared by pointer, so a new result set on
 * one takes effect at once. The last two tests need no fixture: they cover New with empty ports
 * and the parsing of queries and targets.
 */
#include "localapi/server.h"

#include <regex>

#include "buildinfo/buildinfo.h"
#include "localapi/test_fixture.h"

namespace fh::localapi {
namespace {

// Goes through three states: ports absent, ports with something to report, and ports that are
// present but report nothing. The first and last must both leave the optional keys out.
TEST_F(ConsoleTest, AboutReportsTheBuildAndWhatThisContextOffers) {
  auto bare = Do("GET", "/api/about");
  ASSERT_EQ(bare.status, 200);
  EXPECT_EQ(bare.Header("Content-Type"), "application/json");
  ASSERT_TRUE(bare.body.ends_with("}\n"));
  auto v = bare.JSON();
  EXPECT_EQ(v["version"], buildinfo::Get().Version);
  EXPECT_EQ(v["diagnostics"], false);
  EXPECT_FALSE(v.contains("problem"));
  EXPECT_FALSE(v.contains("update"));
  EXPECT_FALSE(v.contains("connection"));

  diagnose_ = [](Writer&) -> Result<> { return {}; };
  problem_ = [] { return std::string("The repository password is wrong. Enter it again & retry."); };
  update_ = [] { return std::optional<UpdateNotice>(UpdateNotice{"Fernhollow 9.9.9 is available", ""}); };
  connection_ = ConnectionInfo{"backup.lan", "pc-01"};
  Rebuild();
  auto full = Do("GET", "/api/about");
  EXPECT_NE(full.body.find(R"("problem":"The repository password is wrong. Enter it again \u0026 retry.")"),
            std::string::npos)
      << full.body;
  EXPECT_NE(full.body.find(R"("diagnostics":true,)"), std::string::npos);
  // The notice's second field is empty, so its key must not appear in the JSON.
  EXPECT_NE(full.body.find(R"("update":{"message":"Fernhollow 9.9.9 is available"})"), std::string::npos);
  EXPECT_NE(full.body.find(R"("connection":{"server":"backup.lan","clientId":"pc-01"})"), std::string::npos);

  problem_ = [] { return std::string(); };
  update_ = [] { return std::optional<UpdateNotice>(); };
  Rebuild();
  auto none = Do("GET", "/api/about").JSON();
  EXPECT_FALSE(none.contains("problem"));
  EXPECT_FALSE(none.contains("update"));
}

// The about endpoint takes GET alone, so HEAD and OPTIONS are refused like the others, and "get"
// shows that case counts.
TEST_F(ConsoleTest, MethodsAreTestedExactly) {
  for (const char* m : {"POST", "HEAD", "OPTIONS", "get", "PUT"}) {
    SCOPED_TRACE(m);
    ExpectError(Do(m, "/api/about"), 405, "method not allowed");
  }
}

// diagnose_ is empty unless a test sets it, so it needs no switch here.
TEST_F(ConsoleTest, MissingPortsAnswerNotAvailable) {
  withSaver_ = withOperator_ = withSetup_ = false;
  Rebuild();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* text;
  };
  // The PUT row shows that a missing operator wins over a wrong method. The two diagnostics rows
  // show the opposite order: the method is judged first, so POST gets 405 although the port is
  // missing too.
  static constexpr Case kCases[] = {
      {"GET", "/api/status", 501, "backup operations are not available in this context"},
      {"PUT", "/api/status", 501, "backup operations are not available in this context"},
      {"POST", "/api/run", 501, "backup operations are not available in this context"},
      {"POST", "/api/run-all", 501, "backup operations are not available in this context"},
      {"GET", "/api/runs", 501, "backup operations are not available in this context"},
      {"GET", "/api/snapshots", 501, "backup operations are not available in this context"},
      {"GET", "/api/browse", 501, "backup operations are not available in this context"},
      {"GET", "/api/search", 501, "backup operations are not available in this context"},
      {"POST", "/api/restore", 501, "backup operations are not available in this context"},
      {"GET", "/api/restore/status", 501, "backup operations are not available in this context"},
      {"POST", "/api/restore/cancel", 501, "backup operations are not available in this context"},
      {"GET", "/api/sources", 501, "saving backups is not available in this context"},
      {"PATCH", "/api/source/x", 501, "saving backups is not available in this context"},
      {"GET", "/api/discover", 501, "server discovery is not available in this context"},
      {"POST", "/api/setup", 501, "server setup is not available in this context"},
      {"GET", "/api/diagnostics", 404, "diagnostics are not available in this context"},
      {"POST", "/api/diagnostics", 405, "method not allowed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    ExpectError(Do(c.method, c.target), c.status, c.text);
  }
  // The picker works in every context.
  EXPECT_EQ(Do("GET", "/api/selection").status, 200);
}

TEST_F(ConsoleTest, DiscoverListsServersInPortOrder) {
  // "b" comes before "a" on purpose, so a handler that sorted the list would fail. The empty host
  // name of the first entry must drop its key.
  discoverer_->result = std::vector<DiscoveredServer>{{"b", "10.0.0.2:8443", ""}, {"a", "10.0.0.1:8443", "nas"}};
  auto r = Do("GET", "/api/discover");
  EXPECT_EQ(
      r.body,
      R"({"servers":[{"name":"b","address":"10.0.0.2:8443"},{"name":"a","address":"10.0.0.1:8443","hostname":"nas"}]})"
      "\n");
  discoverer_->result = std::vector<DiscoveredServer>{};
  // An empty list is encoded as null, not as [], and clients have to accept that.
  EXPECT_EQ(Do("GET", "/api/discover").body, "{\"servers\":null}\n");
  // This error carries no kind with a status of its own, so it falls back to 500; the same sort of
  // error from set-up gives 400.
  discoverer_->result = Error("mdns: no multicast interface");
  ExpectError(Do("GET", "/api/discover"), 500, "mdns: no multicast interface");
}

TEST_F(ConsoleTest, SetupPassesTheFormAndAnswersItsFailuresAs400) {
  setuper_->result = SetupResult{false, true};
  // The unknown key must be ignored, not refused.
  auto ok = Do("POST", "/api/setup", R"({"code":"ABCD-EFGH","webdavPassword":"pw","unknown":1})");
  EXPECT_EQ(ok.body, "{\"managedKeys\":true,\"needsRestart\":false,\"ok\":true}\n");
  ASSERT_EQ(setuper_->calls.size(), 1u);
  EXPECT_EQ(setuper_->calls[0].Code, "ABCD-EFGH");
  EXPECT_EQ(setuper_->calls[0].WebdavPassword, "pw");
  setuper_->result = Error("enrolment code expired");
  ExpectError(Do("POST", "/api/setup", "{}"), 400, "enrolment code expired");
  ExpectError(Do("POST", "/api/setup", "{\"code\":"), 400, "bad json body");
  // Three forms were sent after the result was first set: the full one and "{}" reached the port,
  // and the truncated one stopped at decoding.
  EXPECT_EQ(setuper_->calls.size(), 2u) << "an undecodable form never reaches the port";
}

TEST_F(ConsoleTest, DiagnosticsDownloadsTheWholeBundle) {
  diagnose_ = [](Writer& w) -> Result<> {
    (void)w.Write("PK-zip-bytes");
    return {};
  };
  // Set in the local zone because the file name is stamped in local time; the expected digits then
  // hold in whatever zone the test runs.
  clock_.Set(Time::FromCivil(Civil{2024, 1, 31, 23, 59, 59}, Zone::Local()));
  Rebuild();
  auto r = Do("GET", "/api/diagnostics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PK-zip-bytes");
  EXPECT_EQ(r.Header("Content-Type"), "application/zip");
  EXPECT_EQ(r.Header("Content-Disposition"),
            "attachment; filename=\"fernhollow-client-test-host-20240131-235959.zip\"");

  // Writes some bytes before failing. ExpectError compares the whole body, so it also proves that
  // none of "partial" leaks into the answer.
  diagnose_ = [](Writer& w) -> Result<> {
    (void)w.Write("partial");
    return Error("zip: write: disk full");
  };
  Rebuild();
  ExpectError(Do("GET", "/api/diagnostics"), 500, "could not build the diagnostics bundle: zip: write: disk full");
}

TEST_F(ConsoleTest, ServersBuiltWithTheSameTokenAndSelectionAgree) {
  Do("POST", "/api/selection", R"({"action":"select","path":"C:\\Users\\Ann"})");
  // Keeps the earlier Server alive so that both can be compared after the rebuild.
  auto first = server_;
  withOperator_ = false;
  Rebuild();  // the set-up form of the same console
  EXPECT_EQ(server_->Token(), first->Token());
  EXPECT_EQ(server_->Selection(), first->Selection());
  // The folder was ticked through the first Server and is read back through the second, which
  // works only if they share one selection.
  EXPECT_EQ(Do("GET", "/api/selection").JSON()["includes"], json::Value::parse(R"(["C:\\Users\\Ann"])"));
}

// Empty ports are enough to build a Server. Two built this way share neither token nor selection,
// unlike those the fixture rebuilds.
TEST(New, DrawsAFreshTokenWhenNoneIsGiven) {
  auto a = Server::New(Ports{});
  auto b = Server::New(Ports{});
  EXPECT_TRUE(std::regex_match(a->Token(), std::regex("[0-9a-f]{64}")));
  EXPECT_NE(a->Token(), b->Token());
  EXPECT_NE(a->Selection(), b->Selection());
}

TEST(Query, ReadsTheFirstDecodedValue) {
  Request r;
  // Covers a repeated key, "+" as a space, a bad escape, a key without "=" and an escaped letter.
  // A value that cannot be decoded reads as empty, just like a missing key.
  r.rawQuery = "a=1&b=x+y%2F&a=2&bad=%zz&c&d=%41";
  EXPECT_EQ(r.Query("a"), "1");
  EXPECT_EQ(r.Query("b"), "x y/");
  EXPECT_EQ(r.Query("bad"), "");
  EXPECT_EQ(r.Query("c"), "");
  EXPECT_EQ(r.Query("d"), "A");
  EXPECT_EQ(r.Query("missing"), "");
  // A bad escape in the path rejects the whole target. In a good target only the path is decoded;
  // the query stays raw, so "x=%20" comes back unchanged for Query to decode later.
  EXPECT_FALSE(SplitTarget("/a%zz"));
  EXPECT_EQ(SplitTarget("/a%20b?x=%20")->first, "/a b");
  EXPECT_EQ(SplitTarget("/a%20b?x=%20")->second, "x=%20");
}

}  // namespace
}  // namespace fh::localapi
