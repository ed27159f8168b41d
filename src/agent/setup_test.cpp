/*
 * Runs complete set-ups against Peer servers that record their requests, and checks what is stored
 * on disk, what is logged and what the person is told. SetupTest gives each test its own base, key
 * and state paths and captures the log until TearDown. Each Peer has a CA of its own, so a second
 * Peer can play a stranger at the right address. The tests call SetupConnection directly, go
 * through the ports that withConnectPorts adds, or send HTTP requests to a real console where the
 * wiring of the ports is what matters.
 */
#include "agent/setup.h"

#include <future>

#include <gtest/gtest.h>

#include "agent/repo.h"
#include "agent/run.h"
#include "base/files.h"
#include "base/logger.h"
#include "ca/ca.h"
#include "control/testdata/peer.h"
#include "enrolcode/enrolcode.h"
#include "localapi/status.h"
#include "testing/capture.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/platform.h"
#include "testing/temp_dir.h"
#include "testing/unzip.h"
#include "tlsbridge/bridge.h"

namespace fh::agent {
namespace {

using control::testdata::Peer;

// Makes a code with the peer's port and CA but with hosts chosen by the test, so dead addresses
// can be mixed in. All hosts share the one port. Only the first 16 bytes of the digest go into the
// code, and resolveCode compares only what the code carries.
std::string codeFor(const Peer& peer, const std::string& token, std::vector<std::string> hosts) {
  enrolcode::Code c;
  c.Token = token;
  c.Hosts = std::move(hosts);
  c.Port = peer.Port();
  auto fp = ca::Fingerprint(peer.CACertPEM());
  std::copy(fp.digest.begin(), fp.digest.begin() + 16, c.CA.begin());
  return c.String().value();
}

struct SetupTest : ::testing::Test {
  testing::TempDir dir;
  Config cfg;
  // One deadline covers all the calls of a test that use ctx, so a hanging probe or handshake ends
  // in a failure and does not block the run.
  Context ctx = Context::Background().WithTimeout(60s);
  std::shared_ptr<testing::CaptureWriter> log = std::make_shared<testing::CaptureWriter>();
  // Taken while the fixture is constructed, before SetUp installs the capture writer. TearDown
  // restores it even when an assertion ended the test early.
  std::shared_ptr<Writer> prevLog = StdLogger().Output();

  void SetUp() override {
    // Puts the sealing keys into the test's own folder, so they do not mix with those of another
    // test or of the machine.
    testing::SetEnv("FERNHOLLOW_KEY_DIR", PathToUtf8(dir / "keys"));
    cfg.RepoBaseDir = PathToUtf8(dir / "base");
    cfg.StateDB = PathToUtf8(dir / "state.db");
    StdLogger().SetOutput(log);
  }
  void TearDown() override { StdLogger().SetOutput(prevLog); }

  // A request as the person would send it with a code. The default passphrase differs from the one
  // a peer may hand out, so unsealed() shows which of the two was kept.
  localapi::SetupRequest withCode(const std::string& code, const std::string& pass = "typed passphrase") {
    localapi::SetupRequest r;
    r.Code = code;
    r.ClientID = "desk-7";
    r.Passphrase = pass;
    return r;
  }
  // Set-up mode behind a console of its own, reached as the page reaches it.
  struct SetupConsole {
    std::unique_ptr<localapi::Console> console;
    std::shared_ptr<SetupAgent> agent;
    int port = 0;
    std::string token;
  };
  // Returns its result through a parameter because ASSERT_TRUE can only be used in a function
  // returning void. Callers wrap it in ASSERT_NO_FATAL_FAILURE, since a failure here does not by
  // itself end the calling test.
  void openSetupConsole(SetupConsole& out) {
    auto console = localapi::Console::Open("127.0.0.1:0", PathToUtf8(dir / "console.json"));
    ASSERT_TRUE(console) << console.error().message();
    out.console = std::move(*console);
    auto setupMode = openSetupWith(out.console.get(), "", cfg);
    ASSERT_TRUE(setupMode) << setupMode.error().message();
    out.agent = *setupMode;
    const std::string url = out.console->URL();
    // stoi stops at the first character that is not a digit, so ":51234/" gives 51234. The token
    // is taken from behind the 6 characters of "token=" to the end, so it has to be the last part
    // of the URL and hold no colon.
    out.port = std::stoi(url.substr(url.rfind(':') + 1));
    out.token = url.substr(url.find("token=") + 6);
  }
  // A file that cannot be loaded and a file that is not there both come back empty.
  std::optional<connectionConfig> connection() { return loadConnection(cfg).value_or(std::nullopt); }
  std::string unsealed() {
    keystore::dpapi::Store keys;
    auto r = resolvePassphrase(ctx, "", cfg, keys);
    // A failure is returned as text in angle brackets, so the comparison in the test fails and
    // shows the reason.
    return r ? r->passphrase : "<" + r.error().message() + ">";
  }
};

TEST_F(SetupTest, CodeWithADeadFirstHostEnrolsThroughTheSecond) {
  Peer peer(Peer::Options{.repoPassphrase = "server passphrase", .managedKeys = true, .storagePort = 9443});
  std::string token = peer.NewToken();
  // 127.0.0.2 is loopback too, but nothing listens there on the peer's port.
  auto managed = SetupConnection(ctx, withCode(codeFor(peer, token, {"127.0.0.2", "127.0.0.1"})), cfg);
  ASSERT_TRUE(managed) << managed.error().message();
  EXPECT_TRUE(*managed);

  auto base = dir / "base";
  EXPECT_EQ(ReadFile(base / "server-ca.pem").value_or(""), peer.CACertPEM());
  auto conn = connection();
  ASSERT_TRUE(conn && conn->Control && conn->Server);
  std::string caPath = PathToUtf8(base / "server-ca.pem");
  // The empty third field is the enrolment token: it has been spent and is not written to the
  // saved connection.
  EXPECT_EQ(*conn->Control, (ControlRef{peer.BaseURL(), caPath, "", "desk-7"}));
  // The host comes from the address that matched and the port from the peer's storagePort; the
  // request named no storage address.
  EXPECT_EQ(*conn->Server, (ServerRef{"https://127.0.0.1:9443", caPath, "", ""}));
  EXPECT_EQ(conn->ManagedKeys, std::optional<bool>(true));
  EXPECT_EQ(unsealed(), "server passphrase") << "the server's passphrase wins over the typed one";
  EXPECT_TRUE(std::filesystem::exists(reconnectPath(cfg)));
  auto certs = controlCertPaths(cfg);
  EXPECT_TRUE(ReadFile(certs.cert).value_or("").starts_with("-----BEGIN CERTIFICATE-----"));
  if (!testing::RunningUnderWine()) {
    EXPECT_TRUE(IsOwnerOnly(certs.key));
    EXPECT_TRUE(IsOwnerOnly(base / "connection.json"));
  }
  EXPECT_TRUE(enrolledWith(peer.CACertPEM(), "desk-7", cfg));
  // Same CA and same files, but another identity: a changed client name therefore leads to a new
  // enrolment.
  EXPECT_FALSE(enrolledWith(peer.CACertPEM(), "desk-8", cfg));
  EXPECT_EQ(peer.Count("/api/enroll"), 1u);
  // The enrolment is the last request the peer sees, because sealing and saving happen on this
  // machine alone.
  EXPECT_EQ(peer.Log().back().body, R"({"token":")" + token + R"(","clientId":"desk-7"})");
  EXPECT_EQ(log->Text().find(token), std::string::npos) << "the token is never logged";
  for (const char* secret : {"server passphrase", "typed passphrase"}) {
    EXPECT_EQ(log->Text().find(secret), std::string::npos) << "a passphrase is never logged: " << secret;
  }
}

TEST_F(SetupTest, ForeignCAGetsNothingButTheCARequest) {
  Peer ours;
  Peer stranger;  // answers on the code's address with another CA
  // Put together by hand because codeFor takes port and CA from one peer, while this code needs
  // the stranger's port with our CA.
  enrolcode::Code c;
  c.Token = ours.NewToken();
  c.Hosts = {"127.0.0.1"};
  c.Port = stranger.Port();
  auto fp = ca::Fingerprint(ours.CACertPEM());
  std::copy(fp.digest.begin(), fp.digest.begin() + 16, c.CA.begin());

  auto r = SetupConnection(ctx, withCode(c.String().value()), cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "something answered at 127.0.0.1, but it is not the server this code was made for, so nothing was sent to "
            "it. If the server was reinstalled, create a new code on it. Otherwise another device is using that "
            "address");
  auto received = stranger.Log();
  // A single request shows that the set-up stopped at the fingerprint: the token would have
  // travelled in a second one, to /api/enroll.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method + " " + received[0].path, "GET /api/ca");
  EXPECT_EQ(ours.Log().size(), 0u);
  EXPECT_FALSE(connection());
}

// The code vouches for one certificate. A device at the code's address that answers with the
// server's CA followed by its own must not get its CA trusted: what is saved is the vouched-for
// certificate alone, and a server the other CA vouches for is refused by every later use of it.
TEST_F(SetupTest, OnlyTheCertificateTheCodeVouchesForIsKept) {
  Peer ours(Peer::Options{.storagePort = 9443});
  Peer rogue(Peer::Options{.caName = "Rogue CA"});
  // Only the CA answer is replaced. The peer's own certificate and its enrolment are untouched, so
  // the set-up below can still succeed.
  ours.Can("GET", "/api/ca", {200, ours.CACertPEM() + rogue.CACertPEM()});
  ours.SetVersions("1.0.0", "1.0.0");
  // The rogue server could answer a version request properly, so a failure against it has to come
  // from the certificate check and not from a missing answer.
  rogue.SetVersions("1.0.0", "1.0.0");

  auto managed = SetupConnection(ctx, withCode(codeFor(ours, ours.NewToken(), {"127.0.0.1"})), cfg);
  ASSERT_TRUE(managed) << managed.error().message();
  const std::string saved = ReadFile(dir / "base" / "server-ca.pem").value_or("");
  EXPECT_EQ(saved, ours.CACertPEM()) << "only the certificate whose fingerprint the code carries";
  auto conn = connection();
  ASSERT_TRUE(conn && conn->Control && conn->Server);
  // Builds the configuration that follows a set-up: the saved connection laid over the original
  // settings, with the stored client certificate still found through RepoBaseDir.
  Config after = cfg;
  after.Control = conn->Control;
  after.Server = conn->Server;
  auto client = openControl(ctx, after);
  ASSERT_TRUE(client) << client.error().message();
  auto versions = client->Versions(ctx, "1.0.0");
  EXPECT_TRUE(versions) << "the saved certificate and identity work with the real server: "
                        << versions.error().message();

  // Each use of the saved certificate, pointed at a server whose certificate the rogue CA issued.
  Config misled = after;
  // Only the addresses change; the CA file and the client identity remain those the set-up stored.
  misled.Control->URL = rogue.BaseURL();
  misled.Server->URL = rogue.BaseURL();
  struct Case {
    const char* name;
    std::function<std::string()> use;  // the failure's text; empty when the server was trusted
  };
  // The refusal can surface at different steps, so each use returns the text of the first step
  // that fails. An empty text does not contain the expected words and fails the check below.
  const Case cases[] = {
      {"enrolment",
       [&] {
         auto e = control::EnrollFull(ctx, rogue.BaseURL(), saved, rogue.NewToken(), "desk-7");
         return e ? std::string() : e.error().message();
       }},
      {"control plane",
       [&] {
         auto c = openControl(ctx, misled);
         if (!c) return c.error().message();
         auto v = c->Versions(ctx, "1.0.0");
         return v ? std::string() : v.error().message();
       }},
      {"storage",
       [&] {
         auto rc = repoConfigFrom(misled);
         if (!rc) return rc.error().message();
         auto b = tlsbridge::StartWithClientCert(rc->URL, rc->CACertPEM, 0, rc->ClientCertPEM, rc->ClientKeyPEM,
                                                 tlsbridge::Hooks{.logf = [](std::string_view) {}});
         if (!b) return b.error().message();
         // A request to the bridge's local port makes it contact the server. The refused
         // certificate shows up as status 502, with the cause kept in LastUpstreamError, which is
         // read before the bridge is closed.
         auto r = testing::Send((*b)->Port(), {"PROPFIND", "/", {{"Depth", "0"}}, ""});
         auto failure = (*b)->LastUpstreamError();
         (void)(*b)->Close();
         // Both signs are required: another status, or a 502 without a recorded cause, counts as
         // the server having been trusted.
         if (r.status != 502 || !failure.err) return std::string();
         return failure.err->message();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why = c.use();
    EXPECT_NE(why.find("certificate verify failed"), std::string::npos) << why;
  }
  EXPECT_EQ(rogue.Log().size(), 0u) << "no request reached the rogue server";
}

// Two set-ups at the same moment never mix: while one runs, another is turned away at once with
// the busy answer and writes nothing; the first then completes with a whole connection of its own.
TEST_F(SetupTest, ASecondSetupWhileOneRunsIsTurnedAway) {
  Peer first(Peer::Options{.storagePort = 9443});
  Peer second(Peer::Options{.storagePort = 9444});
  // The enrolment request stays unanswered until Release, which keeps the first set-up inside
  // SetupConnection with setupMu held.
  first.Hold("/api/enroll");
  auto running = std::async(std::launch::async, [&] {
    return SetupConnection(ctx, withCode(codeFor(first, first.NewToken(), {"127.0.0.1"}), "first passphrase"), cfg);
  });
  // The first set-up is inside (past the lock, its CA saved) once its enrolment has arrived.
  bool inside = testing::Eventually([&] { return first.Count("/api/enroll") == 1; }, 30s);
  // The future of std::async waits for its thread when it is destroyed. Without this release, the
  // failing assertion below would leave the test while the first set-up is still held, and the
  // test would hang.
  if (!inside) first.Release("/api/enroll");
  ASSERT_TRUE(inside) << "the first set-up never reached its enrolment";

  auto req = withCode(codeFor(second, second.NewToken(), {"127.0.0.1"}), "second passphrase");
  req.ClientID = "desk-8";
  // Runs on a thread of its own so that the wait can be bounded. Called directly, a set-up that
  // queued for the mutex would never return, because the release comes only afterwards.
  auto other = std::async(std::launch::async, [&] { return SetupConnection(ctx, req, cfg); });
  bool answered = other.wait_for(30s) == std::future_status::ready;
  // Released before the assertion for the same reason as above: both futures must be able to
  // finish if the test ends here.
  first.Release("/api/enroll");
  ASSERT_TRUE(answered) << "the second set-up waited instead of being turned away";
  auto busy = other.get();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(kSetupBusy));
  EXPECT_EQ(busy.error().message(),
            "another set-up of this machine is still running; wait until it has finished, then try again if it did "
            "not connect");
  EXPECT_EQ(localapi::StatusFor(busy.error(), 400), 503) << "the console answers it as busy";
  // As nothing was sent, the token in req is still unspent, which is what lets the same request
  // succeed at the end.
  EXPECT_EQ(second.Log().size(), 0u) << "the turned-away set-up asked nobody anything";

  // From here on, everything stored must belong to the first set-up: its CA, address, client name
  // and passphrase, with nothing of desk-8 among it.
  auto done = running.get();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(ReadFile(dir / "base" / "server-ca.pem").value_or(""), first.CACertPEM());
  auto conn = connection();
  ASSERT_TRUE(conn && conn->Control && conn->Server);
  EXPECT_EQ(conn->Control->URL, first.BaseURL());
  EXPECT_EQ(conn->Control->ClientID, "desk-7");
  EXPECT_EQ(conn->Server->URL, "https://127.0.0.1:9443");
  EXPECT_TRUE(enrolledWith(first.CACertPEM(), "desk-7", cfg));
  EXPECT_EQ(unsealed(), "first passphrase");

  // Once the first has finished, a set-up is accepted again.
  auto again = SetupConnection(ctx, req, cfg);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(connection()->Control->URL, second.BaseURL());
}

TEST_F(SetupTest, UnreachableServerNamesEveryHost) {
  Peer peer;
  int port = peer.Port();
  // The token can be any text, because no host gets as far as an enrolment.
  std::string code = codeFor(peer, "t", {"127.0.0.2", "127.0.0.3"});
  auto r = SetupConnection(ctx, withCode(code), cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the server could not be reached at 127.0.0.2 or 127.0.0.3. Check that it is switched on and on the same "
            "network as this computer");
  (void)port;
}

TEST_F(SetupTest, RepeatedSetupKeepsTheCertificateAndTheSealedPassphrase) {
  // The peer manages the keys but hands out no passphrase, so the typed "first" is the one that
  // gets sealed at enrolment.
  Peer peer(Peer::Options{.managedKeys = true, .storagePort = 9443});
  ASSERT_TRUE(SetupConnection(ctx, withCode(codeFor(peer, peer.NewToken(), {"127.0.0.1"}), "first"), cfg));
  EXPECT_EQ(unsealed(), "first");
  auto cert = ReadFile(controlCertPaths(cfg).cert).value_or("");

  // The server manages the keys: the passphrase typed in a repeat is ignored.
  auto again = SetupConnection(ctx, withCode(codeFor(peer, peer.NewToken(), {"127.0.0.1"}), "second"), cfg);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(peer.Count("/api/enroll"), 1u) << "no second enrolment";
  EXPECT_EQ(ReadFile(controlCertPaths(cfg).cert).value_or(""), cert);
  EXPECT_NE(log->Text().find("Fernhollow: already enrolled with this server as desk-7; keeping the existing "
                             "certificate"),
            std::string::npos);
  // The repeat finds ManagedKeys true in the saved connection and drops "second" before the
  // sealing step.
  EXPECT_EQ(unsealed(), "first");
  // Without a second enrolment the server names no storage port, so this address can only have
  // come from the saved connection.
  EXPECT_EQ(connection()->Server->URL, "https://127.0.0.1:9443") << "the saved storage address is kept";

  // Once the saved connection says the machine holds its own keys, a repeat seals the typed one.
  auto conn = *connection();
  // Changed in the saved file because that is where the flag is read from when the certificate is
  // kept.
  conn.ManagedKeys = false;
  ASSERT_TRUE(saveConnection(conn, cfg));
  ASSERT_TRUE(SetupConnection(ctx, withCode(codeFor(peer, peer.NewToken(), {"127.0.0.1"}), "third"), cfg));
  EXPECT_EQ(unsealed(), "third");
}

TEST_F(SetupTest, ErrorsForThePerson) {
  Peer old;  // an older server: no storage port in its enrolment answer
  Peer peer(Peer::Options{.storagePort = 9443});
  std::string used = peer.NewToken();
  // Spends the token under another name without using cfg, so the case below has a used token
  // while this machine is still not enrolled.
  ASSERT_TRUE(control::EnrollFull(ctx, peer.BaseURL(), peer.CACertPEM(), used, "someone-else"));
  struct Case {
    std::string name;
    localapi::SetupRequest req;
    std::string message;
  };
  // Has every required field but no code, so the set-up skips applyCode and gets as far as reading
  // the CA file.
  localapi::SetupRequest noCA;
  noCA.ControlURL = peer.BaseURL();
  noCA.CAPath = PathToUtf8(dir / "missing.pem");
  noCA.ClientID = "pc";
  // The cases share one cfg and run in order. The first fails only after its enrolment and leaves
  // a certificate from the old server's CA; that one does not count for the other peer, so the
  // second case still tries to enrol.
  const Case cases[] = {
      {"older server", withCode(codeFor(old, old.NewToken(), {"127.0.0.1"})),
       "the server did not say where its storage is; update the server to the current version"},
      {"used token", withCode(codeFor(peer, used, {"127.0.0.1"})),
       "enroll: that enrolment token is not valid, or has already been used. Each token connects one machine, once. "
       "Ask the server's administrator for a new one: in the server's admin console, Settings, then \"Add a "
       "machine\""},
      {"not a code", withCode("hello"), std::string(enrolcode::ErrNotACode.text)},
      {"no code, fields missing", localapi::SetupRequest{}, "controlURL, caPath, and clientId are required"},
      {"CA file missing", noCA, "read CA " + noCA.CAPath + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SetupConnection(ctx, c.req, cfg);
    ASSERT_FALSE(r);
    // Only the beginning is compared, since the text after "read CA" and the path comes from the
    // failed read.
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  EXPECT_EQ(log->Text().find(used), std::string::npos);
}

// A file that cannot be written stops the set-up with the step that failed; nothing is rolled back.
TEST_F(SetupTest, FileFailuresNameTheirStep) {
  Peer peer(Peer::Options{.storagePort = 9443});
  struct Case {
    std::string name;
    std::string blocked;  // made a folder (or, for "control", a file) before the set-up
    std::string message;
  };
  const Case cases[] = {
      {"server certificate", "server-ca.pem", "save the server's certificate: "},
      {"client certificate", "control", "store client certificate: "},
      {"sealed passphrase", "passphrase.seal", "seal passphrase: "},
      {"reconnect marker", "reconnect.pending", "record the new connection: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config each = cfg;
    // Each case gets a base folder of its own. In a shared one, a certificate left by an earlier
    // case would be kept and the enrolment steps would be skipped.
    auto base = dir / ("base-" + c.blocked);
    each.RepoBaseDir = PathToUtf8(base);
    std::filesystem::create_directories(base);
    if (c.blocked == "control") {
      // The client certificate needs "control" to be a folder, so a plain file of that name makes
      // storing it fail.
      ASSERT_TRUE(WriteFile(base / "control", "not a folder", FileMode::kReadable));
    } else {
      // A folder stands where a file has to be written, which fails whatever rights the test runs
      // with. The inner "x" keeps it from being empty, so it cannot be removed as an empty folder
      // either.
      std::filesystem::create_directories(base / c.blocked / "x");
    }
    // The cases blocked after the enrolment use up their token, so each one needs a new one.
    auto r = SetupConnection(ctx, withCode(codeFor(peer, peer.NewToken(), {"127.0.0.1"})), each);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
}

TEST_F(SetupTest, NamedHostOnlyWhenItsHandshakeWorks) {
  Peer peer;
  const std::string port = std::to_string(peer.Port());
  const std::string ip = "https://127.0.0.1:" + port;
  struct Case {
    std::string name, address, serverName, want;
  };
  // In the first case the ":1" of the name is dropped, the address's port is used and "/api" is
  // kept. Only the first two cases and "backup.invalid" reach a handshake; the others return
  // before it. The peer's certificate must therefore be valid for localhost.
  const Case cases[] = {
      {"host:port name uses the address's port", ip + "/api", "localhost:1", "https://localhost:" + port + "/api"},
      {"plain name", ip, "localhost", "https://localhost:" + port},
      {"name already used", "https://localhost:" + port, "localhost", "https://localhost:" + port},
      {"no explicit port", "https://127.0.0.1/api", "localhost", "https://127.0.0.1/api"},
      {"name not in the certificate", ip, "backup.invalid", ip},
      {"empty address", "", "localhost", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preferNamedHost(ctx, c.address, c.serverName, peer.CACertPEM()), c.want);
  }
  EXPECT_NE(log->Text().find("Fernhollow: enrolling against the server's name localhost:" + port +
                             " rather than "
                             "127.0.0.1:" +
                             port + ", so a change of address does not require re-enrolment"),
            std::string::npos);
  // The match stops at the bracket because the reason inside it depends on how the system reports
  // the failure.
  EXPECT_NE(log->Text().find("Fernhollow: server name \"backup.invalid\" unusable ("), std::string::npos);
}

// Blocked mode shows why backups cannot run and leaves as soon as the person connects again,
// long before its retry interval.
TEST_F(SetupTest, BlockedModeLeavesWhenSetupCompletes) {
  Peer peer(Peer::Options{.storagePort = 9443});
  auto console = localapi::Console::Open("127.0.0.1:0", PathToUtf8(dir / "console.json"));
  ASSERT_TRUE(console) << console.error().message();
  const std::string url = (*console)->URL();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  const std::string token = url.substr(url.find("token=") + 6);

  // Declared before the thread that writes to it: the jthread joins when it is destroyed, so the
  // flag must outlive it if an assertion ends the test early.
  std::atomic<bool> left{false};
  std::jthread blocked([&] {
    (void)serveBlocked(ctx, **console, "the repository passphrase does not fit", Error("invalid repository password"),
                       cfg, 10min);
    left = true;
  });
  // Sends the console's token with every request, and the JSON content type only when there is a
  // body.
  auto send = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    testing::Request r{method, target, {{"X-Fernhollow-Token", token}}, body};
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return testing::Send(port, r);
  };
  // The set-up ports are in place once the about reply carries the explanation.
  std::string about;
  // Polls because the other thread may not have switched the console's ports yet. 200 rounds with
  // a pause of 10 ms give it at least 2 s.
  for (int i = 0; i < 200 && about.find("passphrase does not fit") == std::string::npos; ++i) {
    about = send("GET", "/api/about").body;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(about.find("the repository passphrase does not fit"), std::string::npos) << about;

  auto r =
      send("POST", "/api/setup",
           json::Marshal(json::Value{
               {"code", codeFor(peer, peer.NewToken(), {"127.0.0.1"})}, {"clientId", "desk-7"}, {"passphrase", "p"}}));
  EXPECT_EQ(r.status, 200) << r.body;
  // Joined before the log is read, so the closing line of serveBlocked has been written by then.
  blocked.join();
  EXPECT_TRUE(left);
  EXPECT_NE(log->Text().find("Fernhollow: backups cannot start yet: the repository passphrase does not fit (invalid "
                             "repository password). Retrying every 10m0s; open the console at "),
            std::string::npos)
      << log->Text();
  EXPECT_EQ(log->Text().find(token), std::string::npos) << "the console's token is not logged";
  // The thread having ended does not tell why serveBlocked returned; this line shows that it was
  // the completed set-up.
  EXPECT_NE(log->Text().find("Fernhollow: connected to a server again; opening"), std::string::npos);
  (*console)->Close();
}

// In the full console a completed set-up asks the running agent to reopen; an agent without a
// reopen channel cannot take the new connection up, so the answer says it needs a restart. Set-up
// mode never needs one: the mode loop opens normal mode when it ends.
TEST_F(SetupTest, CompletedSetupReopensOrAsksForARestart) {
  Peer peer(Peer::Options{.storagePort = 9443});
  auto withReopen = std::make_shared<Agent>(cfg, Deps{});
  // Room for one request. Each case below takes its request out again, so a leftover cannot be
  // mistaken for the next case's.
  auto reopen = std::make_shared<ReopenChannel>(1);
  withReopen->setReopen(reopen);
  auto withoutReopen = std::make_shared<Agent>(cfg, Deps{});

  localapi::Ports full = withConnectPorts(localapi::Ports{}, withReopen);
  ASSERT_TRUE(full.setuper && full.discoverer);
  // SetupConnection fails while parsing the code, so ConnectBackend returns before it calls the
  // completed callback.
  auto bad = full.setuper->Setup(ctx, withCode("not a code"));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(reopen->TryRecv()) << "a failed set-up changes nothing";

  // Set-up mode is reached through its console, as the page reaches it.
  SetupConsole sc;
  ASSERT_NO_FATAL_FAILURE(openSetupConsole(sc));
  const int port = sc.port;
  const std::string token = sc.token;
  // Turns the console's reply back into a SetupResult, so the table can treat this path like the
  // direct ones. Any status but 200 becomes an error carrying the status and the body.
  auto throughTheConsole = [&](const localapi::SetupRequest& r) -> Result<localapi::SetupResult> {
    auto answer = testing::Send(
        port, {"POST",
               "/api/setup",
               {{"X-Fernhollow-Token", token}, {"Content-Type", "application/json"}},
               json::Marshal(json::Value{{"code", r.Code}, {"clientId", r.ClientID}, {"passphrase", r.Passphrase}})});
    if (answer.status != 200) return Errorf("{} {}", answer.status, answer.body);
    auto v = json::Value::parse(answer.body);
    return localapi::SetupResult{v["needsRestart"].get<bool>(), v["managedKeys"].get<bool>()};
  };

  struct Case {
    const char* name;
    std::function<Result<localapi::SetupResult>(const localapi::SetupRequest&)> setup;
    bool needsRestart;
    bool reopened;
  };
  // The returned function holds its own reference to the port, which keeps it alive after the
  // temporary Ports it came from is gone.
  auto direct = [](const std::shared_ptr<localapi::Setuper>& p) {
    return [p](const localapi::SetupRequest& r) { return p->Setup(Context::Background(), r); };
  };
  // All three work on the same cfg, so only the first enrols. The later ones keep its certificate
  // and take the storage address from the saved connection, which shows that the restart answer
  // does not depend on a new enrolment.
  const Case cases[] = {
      {"full console with a reopen channel", direct(full.setuper), false, true},
      {"full console without a reopen channel", direct(withConnectPorts(localapi::Ports{}, withoutReopen).setuper),
       true, false},
      {"set-up mode", throughTheConsole, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = c.setup(withCode(codeFor(peer, peer.NewToken(), {"127.0.0.1"})));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->NeedsRestart, c.needsRestart);
    // TryRecv also empties the channel for the next case. For the other two it must find nothing,
    // as they have no connection to this channel.
    EXPECT_EQ(reopen->TryRecv().has_value(), c.reopened);
  }
  // Only the last case goes through this console, so the mark comes from its set-up.
  EXPECT_TRUE(sc.agent->Configured());
  sc.agent->Close();
  sc.console->Close();
}

// The console of set-up mode offers the diagnostics bundle too: a machine that cannot be set up
// is the one whose log a person needs.
TEST_F(SetupTest, SetUpModeConsoleOffersTheDiagnosticsBundle) {
  SetupConsole sc;
  ASSERT_NO_FATAL_FAILURE(openSetupConsole(sc));
  // openSetupWith adds the diagnose port itself, next to the set-up ports, and this request goes
  // through it.
  auto zip = testing::Send(sc.port, {"GET", "/api/diagnostics", {{"X-Fernhollow-Token", sc.token}}, ""});
  ASSERT_EQ(zip.status, 200) << zip.body;
  auto entries = testing::UnzipByName(zip.body);
  ASSERT_TRUE(entries.contains("about.json")) << "not the bundle";
  auto about = json::Value::parse(entries["about.json"]);
  // No set-up has run in this test, so the bundle must describe a machine without a connection.
  EXPECT_EQ(about["setUp"], false);
  EXPECT_FALSE(entries.contains("backups.json")) << "set-up mode has no backups to list";
  sc.agent->Close();
  sc.console->Close();
}

TEST(StorageURL, FromTheControlAddress) {
  struct Case {
    std::string control;
    int port;
    std::string want;  // empty: the update-the-server message
  };
  // The path is dropped, 443 is written out although it is the https default, and an IPv6 host
  // gets its brackets back. A port of 0 and an address that cannot be parsed give the same
  // message.
  const Case cases[] = {
      {"https://192.0.2.7:8443", 9443, "https://192.0.2.7:9443"},
      {"https://backup.lan:8443/base", 443, "https://backup.lan:443"},
      {"https://[fd00::7]:8443", 9443, "https://[fd00::7]:9443"},
      {"https://192.0.2.7:8443", 0, ""},
      {"not a url", 9443, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    auto got = storageURLFor(c.control, c.port);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "the server did not say where its storage is; update the server to the current version");
    } else {
      // The fallback text makes an unexpected error appear as a mismatch, without reading a value
      // that is not there.
      EXPECT_EQ(got.value_or("<error>"), c.want);
    }
  }
}

TEST_F(SetupTest, ControlFromTheConfigurationFile) {
  Peer peer;
  ASSERT_TRUE(WriteFile(dir / "ca.pem", peer.CACertPEM(), FileMode::kReadable));
  // No set-up has run here: the connection comes from the configuration alone, so openControl has
  // to enrol by itself when it finds no certificate.
  cfg.Control = ControlRef{peer.BaseURL(), PathToUtf8(dir / "ca.pem"), "", "desk-9"};
  auto none = openControl(ctx, cfg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not enrolled and no enrollToken provided");

  cfg.Control->EnrollToken = peer.NewToken();
  auto c = openControl(ctx, cfg);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->Versions(ctx, "1"));
  // The name the peer read from the client certificate shows that the client presents the identity
  // it has just enrolled.
  EXPECT_EQ(peer.Log().back().clientCN, "desk-9");
  // The stored certificate is used from now on; the spent token is not sent again.
  ASSERT_TRUE(openControl(ctx, cfg));
  EXPECT_EQ(peer.Count("/api/enroll"), 1u);

  // The CA is read before the stored certificate is looked up, so a missing CA file stops even a
  // machine that is already enrolled.
  cfg.Control->CACertFile = PathToUtf8(dir / "nothing.pem");
  auto noCA = openControl(ctx, cfg);
  ASSERT_FALSE(noCA);
  EXPECT_TRUE(noCA.error().message().starts_with("read control CA " + cfg.Control->CACertFile + ": "));
}

}  // namespace
}  // namespace fh::agent
