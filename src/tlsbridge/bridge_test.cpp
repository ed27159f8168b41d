#include "tlsbridge/bridge.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "testing/fake_clock.h"
#include "tlsbridge/testdata/http_client.h"
#include "tlsbridge/testdata/pki.h"
#include "tlsbridge/testdata/rclone.h"

namespace fh::tlsbridge {
namespace {

using testdata::Request;

const testdata::TestCA& testCA() {
  static testdata::TestCA ca("bridge test CA");
  return ca;
}

TEST(TlsbridgeStart, RefusesBadSettings) {
  auto client = testCA().Client("machine");
  struct Case {
    const char* name;
    std::string upstream;
    std::string ca;
    std::string cert;
    std::string key;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"plain http upstream", "http://127.0.0.1:1/", testCA().CertPEM(), "", "",
       "tlsbridge: upstream must be https, got \"http\""},
      {"unparsable upstream", ":443/x", testCA().CertPEM(), "", "", "tlsbridge: parse upstream \":443/x\": "},
      {"CA text without certificates", "https://127.0.0.1:1/", "not a certificate", "", "",
       "tlsbridge: no certificates found in CA PEM"},
      {"CA text holding only a key", "https://127.0.0.1:1/", client.keyPEM, "", "",
       "tlsbridge: no certificates found in CA PEM"},
      {"client key that is no key", "https://127.0.0.1:1/", testCA().CertPEM(), client.certPEM, "junk",
       "tlsbridge: client certificate: "},
      {"client key of another certificate", "https://127.0.0.1:1/", testCA().CertPEM(), client.certPEM,
       testCA().Client("other").keyPEM, "tlsbridge: client certificate: private key does not match certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = StartWithClientCert(c.upstream, c.ca, 0, c.cert, c.key);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().message().starts_with(c.wantPrefix)) << b.error().message();
  }
}

TEST(TlsbridgeStart, ReportsItsAddressAndRefusesABusyPort) {
  // No client certificate: the bridge starts and presents none.
  auto b = StartWithClientCert("https://127.0.0.1:1/store/", testCA().CertPEM(), 0, "", "");
  ASSERT_TRUE(b) << b.error().message();
  int port = (*b)->Port();
  EXPECT_GT(port, 0);
  EXPECT_EQ((*b)->LocalURL(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ((*b)->Upstream(), "https://127.0.0.1:1/store/");

  auto second = StartWithClientCert("https://127.0.0.1:1/", testCA().CertPEM(), port, "", "");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("tlsbridge: listen: ")) << second.error().message();

  // The remembered port is free again once the bridge is closed.
  ASSERT_TRUE((*b)->Close());
  auto again = StartWithClientCert("https://127.0.0.1:1/", testCA().CertPEM(), port, "", "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->Port(), port);
}

TEST(TlsbridgeLastUpstreamError, NoBridgeMeansNoFailure) {
  auto f = LastUpstreamError(nullptr);
  EXPECT_FALSE(f.err);
  EXPECT_TRUE(f.at.IsZero());
}

// A bridge whose server is down, with its log lines and clock in the test's hands.
class TlsbridgeServerDownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deadPort = testdata::FreePort();
    Hooks hooks{[this](std::string_view l) {
                  std::lock_guard lock(mu);
                  lines.emplace_back(l);
                },
                &clock};
    auto b = StartWithClientCert("https://127.0.0.1:" + std::to_string(deadPort) + "/store/", testCA().CertPEM(), 0,
                                 "", "", hooks);
    ASSERT_TRUE(b) << b.error().message();
    bridge = std::move(*b);
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu);
    return lines;
  }

  fh::testing::FakeClock clock{Time::FromUnix(1'700'000'000)};
  int deadPort = 0;
  std::mutex mu;
  std::vector<std::string> lines;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(TlsbridgeServerDownTest, UnreachableServerGives502AndIsRecorded) {
  auto res = testdata::Send(bridge->Port(), Request{"GET", "/repo/kopia.repository"});
  std::string dial = "dial tcp 127.0.0.1:" + std::to_string(deadPort) + ": ";
  EXPECT_EQ(res.status, 502);
  EXPECT_TRUE(res.body.starts_with("tlsbridge upstream error: " + dial)) << res.body;

  auto last = bridge->LastUpstreamError();
  ASSERT_TRUE(last.err);
  EXPECT_TRUE(last.err->message().starts_with(dial)) << last.err->message();
  EXPECT_EQ(last.at, clock.Now());
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tlsbridge: cannot reach the backup server: " + last.err->message());

  // A second failure within the minute is recorded but not logged.
  clock.Advance(5s);
  EXPECT_EQ(testdata::Send(bridge->Port(), Request{"PROPFIND", "/repo/", {{"Depth", "1"}}}).status, 502);
  EXPECT_EQ(bridge->LastUpstreamError().at, clock.Now());
  EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(TlsbridgeServerDownTest, ForeignHostNameIsRefusedBeforeAnythingIsForwarded) {
  // A web page that rebinds its own name to 127.0.0.1 sends that name as Host.
  auto res = testdata::Send(bridge->Port(), Request{"DELETE", "/repo/p1", {{"Host", "attacker.example:1234"}}});
  EXPECT_EQ(res.status, 403);
  EXPECT_FALSE(bridge->LastUpstreamError().err);
}

TEST_F(TlsbridgeServerDownTest, CloseEndsOpenConnectionsAndTheListener) {
  testdata::HttpConn conn(bridge->Port());
  ASSERT_EQ(conn.Send(Request{"GET", "/x"}).status, 502);  // the connection stays open after a 502
  int port = bridge->Port();
  ASSERT_TRUE(bridge->Close());
  EXPECT_TRUE(conn.PeerClosed());
  EXPECT_THROW(testdata::HttpConn{port}, std::exception);
  EXPECT_TRUE(bridge->Close());  // idempotent
}

}  // namespace
}  // namespace fh::tlsbridge
