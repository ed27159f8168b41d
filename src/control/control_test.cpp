#include "control/control.h"

#include <string>

#include <gtest/gtest.h>

#include "control/testdata/peer.h"

namespace fh::control {
namespace {

using testdata::Canned;
using testdata::Peer;

Context ctx() {
  return Context::Background().WithTimeout(20s);
}

// An enrolled agent's client of `peer`.
Client agentClient(Peer& peer, const std::string& id = "pc-1") {
  auto kp = peer.Identity(id, "agent");
  auto c = NewClient(peer.BaseURL(), peer.CACertPEM(), kp.certPEM, kp.keyPEM);
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

TEST(Enroll, OneTimeTokenGivesAWorkingIdentity) {
  Peer peer;
  peer.SetRepoPassphrase("server-held secret", true);
  peer.SetStoragePort(9443);
  std::string token = peer.NewToken();

  auto e = EnrollFull(ctx(), peer.BaseURL() + "/", peer.CACertPEM(), token, "desk-7");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(e->ClientCertPEM.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_NE(e->ClientKeyPEM.find("PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(e->CACertPEM, peer.CACertPEM());
  EXPECT_EQ(e->RepoPassphrase, "server-held secret");
  EXPECT_TRUE(e->ManagedKeys);
  EXPECT_EQ(e->StoragePort, 9443);
  auto log = peer.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, R"({"token":")" + token + R"(","clientId":"desk-7"})");
  EXPECT_EQ(log[0].contentType, "application/json");
  EXPECT_EQ(log[0].clientCN, "");

  // The certificate it got works for the agent's endpoints.
  auto c = NewClient(peer.BaseURL(), peer.CACertPEM(), e->ClientCertPEM, e->ClientKeyPEM);
  ASSERT_TRUE(c) << c.error().message();
  auto p = c->GetPolicy(ctx());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(peer.Log().back().clientCN, "desk-7");

  auto again = EnrollFull(ctx(), peer.BaseURL(), peer.CACertPEM(), token, "desk-8");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "enroll: server returned 403 Forbidden: invalid or already-used enrollment token");
}

TEST(Enroll, FailuresAndTheirMessages) {
  Peer peer;
  struct Case {
    std::string name;
    std::string ca;
    std::optional<Canned> answer;
    std::string message;  // exact, or the start when `prefix`
    bool prefix;
  };
  const std::vector<Case> cases = {
      {"CA without a certificate", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", std::nullopt,
       "invalid CA certificate PEM", false},
      {"server error with a body", peer.CACertPEM(), Canned{500, "  database locked\n"},
       "enroll: server returned 500 Internal Server Error: database locked", false},
      {"certificate not in Base64", peer.CACertPEM(),
       Canned{200, R"({"clientCertPem":"not*base64","clientKeyPem":"","caCertPem":""})"},
       "enroll: decode response: illegal base64 data at input byte 3", false},
      {"not JSON", peer.CACertPEM(), Canned{200, "<html>"}, "enroll: decode response: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) peer.Can("POST", "/api/enroll", *c.answer);
    auto e = EnrollFull(ctx(), peer.BaseURL(), c.ca, peer.NewToken(), "pc");
    ASSERT_FALSE(e);
    if (c.prefix) {
      EXPECT_TRUE(e.error().message().starts_with(c.message)) << e.error().message();
    } else {
      EXPECT_EQ(e.error().message(), c.message);
    }
  }
}

TEST(Client, AgentEndpoints) {
  Peer peer;
  Client c = agentClient(peer);

  auto none = c.GetPolicy(ctx());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->Found);

  peer.PutPolicy("office", R"({"sources":[{"id":"docs","name":"Documents","paths":["C:\\Users\\a\\Documents"],
    "schedule":{"cron":"0 * * * *","catchup":true,"jitterSec":30},"retention":{"daily":7}}],
    "reliability":{"throttle":{"maxMbps":20}}})");
  peer.AssignPolicy("pc-1", "office");
  auto p = c.GetPolicy(ctx());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->Found);
  ASSERT_EQ(p->Sources.size(), 1u);
  EXPECT_EQ(p->Sources[0].Paths, std::vector<std::string>{"C:\\Users\\a\\Documents"});
  EXPECT_EQ(p->Sources[0].Schedule.JitterSec, 30);
  EXPECT_EQ(p->Sources[0].Retention.Daily, 7);
  ASSERT_TRUE(p->Reliability && p->Reliability->Throttle);
  EXPECT_EQ(p->Reliability->Throttle->MaxMbps, 20);

  auto v = c.Versions(ctx(), "0.4.14");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Server, "");
  EXPECT_EQ(v->Latest, "");
  peer.SetVersions("2.1.0", "0.5.0");
  v = c.Versions(ctx(), "0.4.14");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Server, "2.1.0");
  EXPECT_EQ(v->Latest, "0.5.0");
  EXPECT_EQ(peer.Log().back().body, R"({"version":"0.4.14"})");

  RunSummary s;
  s.RunID = "r1";
  s.SourceName = "Documents";
  s.State = core::RunState::kSucceeded;
  s.SnapshotID = "k1";
  s.BytesUploaded = 1234;
  s.FilesNew = 5;
  s.StartedAt = Time::FromUnixNanos(1'700'000'000'500'000'000);
  s.FinishedAt = Time::FromUnix(1'700'000'060, Zone::Fixed(3600));
  auto r = c.ReportRun(ctx(), s);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(peer.Runs().size(), 1u);
  EXPECT_EQ(peer.Runs()[0],
            R"({"runId":"r1","sourceName":"Documents","state":"SUCCEEDED","snapshotId":"k1","bytesUploaded":1234,)"
            R"("filesNew":5,"startedAt":"2023-11-14T22:13:20.5Z","finishedAt":"2023-11-14T23:14:20+01:00",)"
            R"("errorClass":""})");
}

// The test peer refuses run reports that are not in the agreed form, so end-to-end tests can
// rely on what it accepts.
TEST(Peer, RefusesRunSummariesNotInTheAgreedForm) {
  Peer peer;
  Client c = agentClient(peer);
  const std::string head =
      R"({"runId":"r1","sourceName":"D","state":"SUCCEEDED","snapshotId":"k1","bytesUploaded":1,"filesNew":2,)";
  struct Case {
    const char* name;
    std::string body;
    std::string why;  // empty: accepted
  };
  const Case kCases[] = {
      {"agreed form",
       head + R"("startedAt":"2023-11-14T22:13:20.5Z","finishedAt":"2023-11-14T23:14:20+01:00",)"
              R"("errorClass":"","filesSkipped":3})",
       ""},
      {"fraction with a trailing zero",
       head + R"("startedAt":"2023-11-14T22:13:20.50Z",)"
              R"("finishedAt":"2023-11-14T22:13:21Z","errorClass":""})",
       "startedAt 2023-11-14T22:13:20.50Z"},
      {"time without a zone",
       head + R"("startedAt":"2023-11-14T22:13:20","finishedAt":"2023-11-14T22:13:21Z",)"
              R"("errorClass":""})",
       "startedAt 2023-11-14T22:13:20"},
      {"filesSkipped 0 written",
       head + R"("startedAt":"2023-11-14T22:13:20Z","finishedAt":"2023-11-14T22:13:21Z",)"
              R"("errorClass":"","filesSkipped":0})",
       "filesSkipped 0 is not left out"},
      {"errorClass missing", head + R"("startedAt":"2023-11-14T22:13:20Z","finishedAt":"2023-11-14T22:13:21Z"})",
       "missing errorClass"},
      {"unknown state",
       R"({"runId":"r1","sourceName":"D","state":"DONE","snapshotId":"","bytesUploaded":1,)"
       R"("filesNew":2,"startedAt":"2023-11-14T22:13:20Z","finishedAt":"2023-11-14T22:13:21Z",)"
       R"("errorClass":""})",
       "state DONE"},
  };
  size_t accepted = 0;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto r = c.postJSON(ctx(), "/api/runs", json::Parse(k.body).value());
    EXPECT_EQ(r.has_value(), k.why.empty());
    if (k.why.empty()) {
      ++accepted;
    } else {
      ASSERT_FALSE(peer.RejectedRuns().empty());
      EXPECT_TRUE(peer.RejectedRuns().back().starts_with(k.why + ": ")) << peer.RejectedRuns().back();
    }
    EXPECT_EQ(peer.Runs().size(), accepted);
  }
}

// Only the documented success status counts; every other answer is an error that quotes the
// status line and at most 512 bytes of the body, trimmed.
TEST(Client, StatusRules) {
  Peer peer;
  Client agent = agentClient(peer);
  Client admin = agentClient(peer, "boss");
  (void)peer.Identity("boss", "admin");
  const std::string big = "  " + std::string(2000, 'x');
  struct Case {
    std::string name;
    std::string method, path;
    Canned answer;
    std::function<Result<>(const Client&)> call;
    std::string message;
  };
  auto quiet = [](auto r) -> Result<> { return r ? Ok() : Result<>(r.error()); };
  const std::vector<Case> cases = {
      {"policy 500 with a long body",
       "GET",
       "/api/policy",
       {500, big},
       [&](const Client& c) { return quiet(c.GetPolicy(ctx())); },
       "get policy: server returned 500 Internal Server Error: " + std::string(510, 'x')},
      {"run report answered 200",
       "POST",
       "/api/runs",
       {200, "ok\n"},
       [&](const Client& c) { return c.ReportRun(ctx(), RunSummary{}); },
       "report run: server returned 200 OK: ok"},
      {"version 500",
       "POST",
       "/api/version",
       {500, ""},
       [&](const Client& c) { return quiet(c.Versions(ctx(), "1")); },
       "version: server returned 500 Internal Server Error: "},
      {"status 503",
       "GET",
       "/api/status",
       {503, "busy"},
       [&](const Client& c) { return quiet(c.Status(ctx())); },
       "status: server returned 503 Service Unavailable: busy"},
      {"admin config 403",
       "GET",
       "/api/admin/config",
       {403, "no"},
       [&](const Client& c) { return quiet(c.GetAdminConfig(ctx())); },
       "GET /api/admin/config: server returned 403 Forbidden: no"},
      {"assign answered 200",
       "POST",
       "/api/admin/assign",
       {200, "{}"},
       [&](const Client& c) { return c.Assign(ctx(), "pc-1", "office"); },
       "POST /api/admin/assign: server returned 200 OK: {}"},
      {"defaults 500",
       "POST",
       "/api/admin/defaults",
       {500, "x"},
       [&](const Client& c) { return c.SetDefaults(ctx(), "", ""); },
       "POST /api/admin/defaults: server returned 500 Internal Server Error: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Can(c.method, c.path, c.answer);
    auto r = c.call(c.path.starts_with("/api/admin") || c.path == "/api/status" ? admin : agent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A failed connection is reported inside the prefix of the operation that tried it.
TEST(Client, TransportErrorsCarryTheOperation) {
  Peer peer;
  auto kp = peer.Identity("pc", "agent");
  const std::string dead = "https://127.0.0.1:1";
  auto c = NewClient(dead, peer.CACertPEM(), kp.certPEM, kp.keyPEM);
  ASSERT_TRUE(c) << c.error().message();
  auto quiet = [](auto r) -> Result<> { return r ? Ok() : Result<>(r.error()); };
  struct Case {
    std::string prefix;
    std::function<Result<>()> call;
  };
  const std::vector<Case> cases = {
      {"enroll: ", [&] { return quiet(EnrollFull(ctx(), dead, peer.CACertPEM(), "t", "pc")); }},
      {"report run: ", [&] { return c->ReportRun(ctx(), RunSummary{}); }},
      {"get policy: ", [&] { return quiet(c->GetPolicy(ctx())); }},
      {"version: ", [&] { return quiet(c->Versions(ctx(), "1")); }},
      {"status: ", [&] { return quiet(c->Status(ctx())); }},
      {"GET /api/admin/config: ", [&] { return quiet(c->GetAdminConfig(ctx())); }},
      {"POST /api/admin/role: ", [&] { return c->SetRole(ctx(), "pc", "admin"); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.prefix);
    auto r = k.call();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(k.prefix + "connect 127.0.0.1:1: ")) << r.error().message();
  }
}

TEST(Client, AdministrationWithRoles) {
  Peer peer;
  auto adminKP = peer.Identity("alice", "admin");
  auto viewerKP = peer.Identity("victor", "viewer");
  auto admin = NewClient(peer.BaseURL(), peer.CACertPEM(), adminKP.certPEM, adminKP.keyPEM);
  auto viewer = NewClient(peer.BaseURL(), peer.CACertPEM(), viewerKP.certPEM, viewerKP.keyPEM);
  ASSERT_TRUE(admin && viewer);

  Policy p;
  p.Sources.push_back({"docs", "Documents", {"/home/a"}, {}, {"0 2 * * *", false, 0}, {}});
  ASSERT_TRUE(admin->SetPolicy(ctx(), "office", p));
  EXPECT_EQ(peer.Log().back().body,
            R"({"id":"office","policy":{"sources":[{"id":"docs","name":"Documents","paths":["/home/a"],)"
            R"("schedule":{"cron":"0 2 * * *","catchup":false,"jitterSec":0},"retention":{"latest":0,"hourly":0,)"
            R"("daily":0,"weekly":0,"monthly":0,"yearly":0}}]}})");
  ASSERT_TRUE(admin->SetPolicy(ctx(), "spare", Policy{}));
  ASSERT_TRUE(admin->Assign(ctx(), "pc-1", "office"));
  EXPECT_EQ(peer.Log().back().body, R"({"clientId":"pc-1","policyId":"office"})");
  ASSERT_TRUE(admin->SetRole(ctx(), "pc-1", "operator"));
  EXPECT_EQ(peer.Log().back().body, R"({"clientId":"pc-1","role":"operator"})");
  ASSERT_TRUE(admin->SetDefaults(ctx(), "", "agent"));
  EXPECT_EQ(peer.Log().back().body, R"({"defaultPolicy":"","defaultRole":"agent"})");
  ASSERT_TRUE(admin->DeletePolicy(ctx(), "spare"));
  EXPECT_EQ(peer.Log().back().body, R"({"id":"spare"})");

  auto cfg = viewer->GetAdminConfig(ctx());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Policies.size(), 1u);
  EXPECT_EQ(cfg->Policies["office"], p);
  EXPECT_EQ(cfg->Assignments["pc-1"], "office");
  EXPECT_EQ(cfg->Roles["pc-1"], "operator");
  EXPECT_EQ(cfg->DefaultRole, "agent");

  auto fleet = viewer->Status(ctx());
  ASSERT_TRUE(fleet) << fleet.error().message();
  ASSERT_FALSE(fleet->empty());
  EXPECT_FALSE(fleet->front().LastSeen.IsZero());

  auto denied = viewer->Assign(ctx(), "pc-1", "");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(),
            "POST /api/admin/assign: server returned 403 Forbidden: forbidden for role viewer");
}

TEST(Client, NewClientErrors) {
  Peer peer;
  auto kp = peer.Identity("pc", "agent");
  auto other = peer.Identity("other", "agent");
  struct Case {
    std::string name, ca, cert, key, start;
  };
  const std::vector<Case> cases = {
      {"no CA, bad key too", "not a certificate", kp.certPEM, "junk", "invalid CA certificate PEM"},
      {"key of another certificate", peer.CACertPEM(), kp.certPEM, other.keyPEM, "load client cert: "},
      {"no key", peer.CACertPEM(), kp.certPEM, "", "load client cert: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewClient(peer.BaseURL(), c.ca, c.cert, c.key);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.start)) << got.error().message();
  }
}

// The server is trusted only through the pinned CA and only for the names its certificate holds.
TEST(Client, ServerVerification) {
  Peer peer;
  Peer stranger;  // another CA
  Peer misnamed(Peer::Options{.ips = {"127.0.0.2"}, .dnsNames = {}});
  auto kp = peer.Identity("pc", "agent");
  struct Case {
    std::string name, base, ca;
    bool ok;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {"pinned CA, IP name", peer.BaseURL(), peer.CACertPEM(), true, ""},
      {"pinned CA, DNS name", "https://localhost:" + std::to_string(peer.Port()), peer.CACertPEM(), true, ""},
      {"other CA", stranger.BaseURL(), peer.CACertPEM(), false, "certificate verify failed"},
      {"certificate for another address", misnamed.BaseURL(), misnamed.CACertPEM(), false, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(c.base, c.ca, kp.certPEM, kp.keyPEM);
    ASSERT_TRUE(client) << client.error().message();
    auto r = client->Versions(ctx(), "1");
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("version: ")) << r.error().message();
    EXPECT_NE(r.error().message().find(c.contains), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(stranger.Count("/api/version"), 0u);
  EXPECT_EQ(misnamed.Count("/api/version"), 0u);
}

TEST(FetchCA, UnverifiedAndBounded) {
  Peer peer;
  auto ca = FetchCA(ctx(), peer.BaseURL());
  ASSERT_TRUE(ca) << ca.error().message();
  EXPECT_EQ(*ca, peer.CACertPEM());

  peer.Can("GET", "/api/ca", {200, std::string(100000, 'c')});
  ca = FetchCA(ctx(), peer.BaseURL());
  ASSERT_TRUE(ca) << ca.error().message();
  EXPECT_EQ(ca->size(), 65536u);

  peer.Can("GET", "/api/ca", {404, "nothing here"});
  ca = FetchCA(ctx(), peer.BaseURL());
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error().message(), peer.BaseURL() + " answered 404 Not Found");
}

TEST(Transport, EndsWithTheContext) {
  Peer peer;
  peer.Stall(true);
  auto started = std::chrono::steady_clock::now();
  auto ca = FetchCA(Context::Background().WithTimeout(300ms), peer.BaseURL());
  ASSERT_FALSE(ca);
  EXPECT_TRUE(ca.error().is(kDeadlineExceeded)) << ca.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  Context canceled = Context::Background().WithCancel();
  canceled.Cancel();
  auto e = EnrollFull(canceled, peer.BaseURL(), peer.CACertPEM(), "t", "pc");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(kCanceled)) << e.error().message();

  auto refused = FetchCA(ctx(), "https://127.0.0.1:1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("connect 127.0.0.1:1: ")) << refused.error().message();
  auto http = FetchCA(ctx(), "http://127.0.0.1:1");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(), "control plane address \"http://127.0.0.1:1\" does not start with https://");
}

TEST(Handshake, NameMustBeInTheCertificate) {
  Peer peer;
  const std::string addr = "localhost:" + std::to_string(peer.Port());
  EXPECT_TRUE(Handshake(ctx(), addr, "localhost", peer.CACertPEM(), 4s));
  auto wrongName = Handshake(ctx(), addr, "backup.example", peer.CACertPEM(), 4s);
  ASSERT_FALSE(wrongName);
  EXPECT_NE(wrongName.error().message().find("certificate verify failed"), std::string::npos);
  auto noCA = Handshake(ctx(), addr, "localhost", "nothing", 4s);
  ASSERT_FALSE(noCA);
  EXPECT_EQ(noCA.error().message(), "CA file contains no certificate");
  EXPECT_EQ(peer.Log().size(), 0u);
}

}  // namespace
}  // namespace fh::control
