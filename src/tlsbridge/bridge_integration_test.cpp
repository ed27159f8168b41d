// The bridge against a real WebDAV server that demands client certificates.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"
#include "tlsbridge/bridge.h"
#include "testing/http_client.h"
#include "tlsbridge/testdata/pki.h"
#include "tlsbridge/testdata/rclone.h"

namespace fh::tlsbridge {
namespace {

namespace fs = std::filesystem;
using testing::Request;

// Binary mode keeps the bytes exactly as stored, since tests compare them with what was uploaded.
// A file that cannot be opened yields an empty string, so a comparison with non-empty content
// fails instead of throwing.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fixed seed makes the bytes the same on every run, so a failure can be repeated. Whole 8-byte
// words are filled and a remainder of n % 8 bytes stays zero: for 30 MiB + 12345 bytes that is the
// last byte.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Sums the regular files at any depth. It is polled while the server is writing there, hence the
// error_code overloads, which do not throw when the tree changes underneath; a failed step of the
// walk ends it with the sum so far.
uintmax_t bytesBelow(const fs::path& dir) {
  uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

// One rclone WebDAV server per test, serving <tmp>/root with the folder "store" in it, that
// accepts only clients with a certificate from the test CA.
class TlsbridgeRcloneTest : public ::testing::Test {
 protected:
  // The key pairs are made once and shared by all tests of the suite. The server certificate names
  // just the IP address, which the host name mismatch case depends on.
  static void SetUpTestSuite() {
    ca = new testdata::TestCA("fernhollow test CA");
    serverPair = new testdata::KeyPair(ca->Server({"127.0.0.1"}, {}));
    clientPair = new testdata::KeyPair(ca->Client("test machine"));
  }
  static void TearDownTestSuite() {
    delete clientPair;
    delete serverPair;
    delete ca;
  }

  void SetUp() override {
    // The folder has to exist before requests arrive, because the upstream URL points into it.
    fs::create_directories(root() / "store");
    std::string whyNot;
    server_ = testdata::StartRclone(root(), tmp_ / "rclone", *serverPair, ca->CertPEM(), whyNot);
    // A skip in SetUp keeps the test body from running, so the tests use server_ without checking
    // it.
    if (!server_) GTEST_SKIP() << whyNot;
  }

  fs::path root() const { return tmp_ / "root"; }
  // The path /store/ is put before what the client asks for: /repo/p1 on the bridge becomes
  // /store/repo/p1 on the server, which is root()/store/repo/p1 on disk. Needs a started server_.
  std::string upstream(std::string_view host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(server_->Port()) + "/store/";
  }
  // Returns null after recording the failure, so callers must assert on the result before using
  // it. The logger that does nothing is deliberate: an empty one would select the process's
  // standard logger.
  std::unique_ptr<Bridge> start(std::string_view up, const std::string& caPEM, bool withClientCert) {
    auto b = StartWithClientCert(up, caPEM, 0, withClientCert ? clientPair->certPEM : "",
                                 withClientCert ? clientPair->keyPEM : "", Hooks{[](std::string_view) {}});
    EXPECT_TRUE(b) << b.error().message();
    return b ? std::move(*b) : nullptr;
  }

  static inline testdata::TestCA* ca = nullptr;
  static inline testdata::KeyPair* serverPair = nullptr;
  static inline testdata::KeyPair* clientPair = nullptr;
  // Declared before server_ and so destroyed after it: the directory outlives the server that
  // works in it.
  fh::testing::TempDir tmp_;
  std::unique_ptr<testdata::RcloneServer> server_;
};

// The steps build on one another: the folder made first holds the upload, which is then listed,
// renamed, read and deleted.
TEST_F(TlsbridgeRcloneTest, ForwardsEveryMethodKopiaUses) {
  auto bridge = start(upstream(), ca->CertPEM(), true);
  ASSERT_TRUE(bridge);
  int port = bridge->Port();
  testing::HttpConn conn(port);  // one keep-alive connection, as Kopia's client keeps them

  EXPECT_EQ(conn.Send(Request{"MKCOL", "/repo/"}).status, 201);
  EXPECT_TRUE(fs::is_directory(root() / "store" / "repo"));

  EXPECT_EQ(conn.Send(Request{"PUT", "/repo/p1.tmp", {}, "0123456789"}).status, 201);

  auto list = conn.Send(Request{"PROPFIND", "/repo/", {{"Depth", "1"}}});
  EXPECT_EQ(list.status, 207);
  EXPECT_NE(list.body.find("p1.tmp"), std::string::npos) << list.body;

  // Kopia names the target as an absolute URL on the bridge; the server must see its own.
  auto moved = conn.Send(
      Request{"MOVE", "/repo/p1.tmp", {{"Destination", bridge->LocalURL() + "/repo/p1"}, {"Overwrite", "T"}}});
  // WebDAV answers 201 when the move created the target and 204 when it replaced one.
  EXPECT_TRUE(moved.status == 201 || moved.status == 204) << moved.status << " " << moved.body;
  EXPECT_EQ(readFile(root() / "store" / "repo" / "p1"), "0123456789");
  EXPECT_FALSE(fs::exists(root() / "store" / "repo" / "p1.tmp"));

  // Both ends of a byte range are inclusive, so 2-5 of "0123456789" is the four bytes "2345".
  auto part = conn.Send(Request{"GET", "/repo/p1", {{"Range", "bytes=2-5"}}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");

  EXPECT_EQ(conn.Send(Request{"HEAD", "/repo/p1"}).Header("Content-Length"), "10");
  EXPECT_EQ(conn.Send(Request{"DELETE", "/repo/p1"}).status, 204);
  EXPECT_EQ(conn.Send(Request{"GET", "/repo/p1"}).status, 404);
  // The 404 just before is still an answer from the server, so it must not count as an upstream
  // failure.
  EXPECT_FALSE(bridge->LastUpstreamError().err);
}

TEST_F(TlsbridgeRcloneTest, StreamsLargeBodiesBothWays) {
  auto bridge = start(upstream(), ca->CertPEM(), true);
  ASSERT_TRUE(bridge);
  const std::string body = randomBytes(30 * 1024 * 1024 + 12345);
  const size_t half = 16 * 1024 * 1024;

  testing::HttpConn conn(bridge->Port());
  // Written by hand because the body must pause midway; the header already announces its full
  // length.
  conn.WriteRaw("PUT /pack HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge->Port()) +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  conn.WriteRaw(std::string_view(body).substr(0, half));
  // The server must be writing the pack before the rest is even sent: the bridge passes
  // the body on as it comes instead of collecting it first.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for 8 MiB on disk out of the 16 MiB sent, which leaves room for data still held in
  // buffers along the way. A bridge that collected the body first would stay below that until the
  // deadline.
  while (bytesBelow(root() / "store") < 8 * 1024 * 1024) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nothing reached the server before the body ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  conn.WriteRaw(std::string_view(body).substr(half));
  EXPECT_EQ(conn.ReadResponse().status, 201);
  // Compared inside EXPECT_TRUE so that a mismatch does not print some 30 MB of binary data.
  EXPECT_TRUE(readFile(root() / "store" / "pack") == body);

  auto got = conn.Send(Request{"GET", "/pack"});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.size(), body.size());
  EXPECT_TRUE(got.body == body);
}

TEST_F(TlsbridgeRcloneTest, RefusesAServerThatDoesNotMatchThePin) {
  testdata::TestCA otherCA("some other CA");
  struct Case {
    const char* name;
    std::string upstream;
    std::string ca;
    std::string wantInFailure;
  };
  const Case cases[] = {
      {"certificate from another CA", upstream(), otherCA.CertPEM(),
       "certificate verify failed: unable to get local issuer certificate"},
      // The certificate names only the IP address 127.0.0.1.
      {"host name not in the certificate", upstream("localhost"), ca->CertPEM(),
       "certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting succeeds even with the wrong CA or host, as the server's certificate is checked
    // when a request opens a connection. Each case needs its own bridge because a recorded failure
    // is never cleared.
    auto bridge = start(c.upstream, c.ca, true);
    ASSERT_TRUE(bridge);
    auto res = testing::Send(bridge->Port(), Request{"PROPFIND", "/", {{"Depth", "0"}}});
    EXPECT_EQ(res.status, 502);
    auto last = bridge->LastUpstreamError();
    ASSERT_TRUE(last.err);
    EXPECT_NE(last.err->message().find(c.wantInFailure), std::string::npos) << last.err->message();
  }
}

TEST_F(TlsbridgeRcloneTest, ServerRefusesABridgeWithoutClientCertificate) {
  auto bridge = start(upstream(), ca->CertPEM(), false);
  ASSERT_TRUE(bridge);
  auto res = testing::Send(bridge->Port(), Request{"PUT", "/x", {}, "data"});
  // With TLS 1.3 a server can reject a missing client certificate after the client's side of the
  // handshake is done, so the failure may surface at different points. The test therefore fixes no
  // wording, just that the answer carries the recorded message.
  EXPECT_EQ(res.status, 502);
  EXPECT_FALSE(fs::exists(root() / "store" / "x"));
  auto last = bridge->LastUpstreamError();
  ASSERT_TRUE(last.err);
  EXPECT_TRUE(res.body.ends_with(last.err->message() + "\n")) << res.body;
}

TEST_F(TlsbridgeRcloneTest, ServerGoingAwayGives502WithTheReason) {
  auto bridge = start(upstream(), ca->CertPEM(), true);
  ASSERT_TRUE(bridge);
  // Proves that the bridge worked before the stop, so the 502 below comes from the server going
  // away.
  EXPECT_EQ(testing::Send(bridge->Port(), Request{"PUT", "/a", {}, "x"}).status, 201);
  server_->Stop();

  auto res = testing::Send(bridge->Port(), Request{"GET", "/a"});
  EXPECT_EQ(res.status, 502);
  auto last = bridge->LastUpstreamError();
  ASSERT_TRUE(last.err);
  EXPECT_EQ(res.body, "tlsbridge upstream error: " + last.err->message() + "\n");
  EXPECT_TRUE(last.err->message().starts_with("dial tcp 127.0.0.1:")) << last.err->message();
  EXPECT_TRUE(last.failing);

  // Back where it was: the first answer ends the failing, the failure itself is kept.
  std::string whyNot;
  // The bridge keeps the upstream URL it was started with, so the new server must take the same
  // port. It also serves the same root, which is why /a is found again.
  const int port = server_->Port();
  server_ = testdata::StartRclone(root(), tmp_ / "rclone-again", *serverPair, ca->CertPEM(), whyNot, port);
  ASSERT_TRUE(server_) << whyNot;
  EXPECT_EQ(testing::Send(bridge->Port(), Request{"GET", "/a"}).status, 200);
  last = bridge->LastUpstreamError();
  EXPECT_TRUE(last.err);
  EXPECT_FALSE(last.failing);
}

}  // namespace
}  // namespace fh::tlsbridge
