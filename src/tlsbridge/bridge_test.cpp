#include "tlsbridge/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "base/text.h"
#include "testing/fake_clock.h"
#include "testing/http_client.h"
#include "tlsbridge/testdata/pki.h"
#include "tlsbridge/testdata/rclone.h"

namespace fh::tlsbridge {
namespace {

using testing::Request;

const testdata::TestCA& testCA() {
  static testdata::TestCA ca("bridge test CA");
  return ca;
}

// A TLS server on 127.0.0.1 that accepts one connection, answers each request header that
// arrives on it with the next scripted reply, written as given, and then drops the connection
// without a TLS close: for the faults and framings a real server does not show on demand.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    namespace asio = boost::asio;
    auto pair = testCA().Server({"127.0.0.1"}, {});
    tls_.use_certificate_chain(asio::buffer(pair.certPEM));
    tls_.use_private_key(asio::buffer(pair.keyPEM), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::jthread([this] { serve(); });
  }
  ~ScriptedServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  // Requests answered; read after the exchange.
  int Answered() const { return answered_; }

 private:
  void serve() {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    asio::ssl::stream<asio::ip::tcp::socket> s(io_, tls_);
    acceptor_.accept(s.next_layer(), ec);
    if (ec) return;
    s.handshake(asio::ssl::stream_base::server, ec);
    asio::streambuf in;
    for (const auto& reply : replies_) {
      auto n = asio::read_until(s, in, "\r\n\r\n", ec);
      if (ec) return;
      in.consume(n);
      asio::write(s, asio::buffer(reply), ec);
      if (ec) return;
      ++answered_;
    }
    s.next_layer().close(ec);
  }

  std::vector<std::string> replies_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<int> answered_ = 0;
  std::jthread thread_;
};

// A bridge in front of `server` that logs nowhere.
Result<std::unique_ptr<Bridge>> bridgeTo(const ScriptedServer& server) {
  return StartWithClientCert("https://127.0.0.1:" + std::to_string(server.Port()) + "/", testCA().CertPEM(), 0, "", "",
                             Hooks{[](std::string_view) {}});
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
    deadPort_ = testdata::FreePort();
    Hooks hooks{[this](std::string_view l) {
                  std::lock_guard lock(mu);
                  lines_.emplace_back(l);
                },
                &clock_};
    auto b = StartWithClientCert("https://127.0.0.1:" + std::to_string(deadPort_) + "/store/", testCA().CertPEM(), 0,
                                 "", "", hooks);
    ASSERT_TRUE(b) << b.error().message();
    bridge_ = std::move(*b);
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu);
    return lines_;
  }

  fh::testing::FakeClock clock_{Time::FromUnix(1'700'000'000)};
  int deadPort_ = 0;
  std::mutex mu;
  std::vector<std::string> lines_;
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(TlsbridgeServerDownTest, UnreachableServerGives502AndIsRecorded) {
  auto res = testing::Send(bridge_->Port(), Request{"GET", "/repo/kopia.repository"});
  std::string dial = "dial tcp 127.0.0.1:" + std::to_string(deadPort_) + ": ";
  EXPECT_EQ(res.status, 502);
  EXPECT_TRUE(res.body.starts_with("tlsbridge upstream error: " + dial)) << res.body;

  auto last = bridge_->LastUpstreamError();
  ASSERT_TRUE(last.err);
  EXPECT_TRUE(last.err->message().starts_with(dial)) << last.err->message();
  EXPECT_TRUE(last.err->is(kDialFailed));
  EXPECT_EQ(last.at, clock_.Now());
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tlsbridge: cannot reach the backup server: " + last.err->message());

  // A second failure within the minute is recorded but not logged.
  clock_.Advance(5s);
  EXPECT_EQ(testing::Send(bridge_->Port(), Request{"PROPFIND", "/repo/", {{"Depth", "1"}}}).status, 502);
  EXPECT_EQ(bridge_->LastUpstreamError().at, clock_.Now());
  EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(TlsbridgeServerDownTest, ForeignHostNameIsRefusedBeforeAnythingIsForwarded) {
  // A web page that rebinds its own name to 127.0.0.1 sends that name as Host.
  auto res = testing::Send(bridge_->Port(), Request{"DELETE", "/repo/p1", {{"Host", "attacker.example:1234"}}});
  EXPECT_EQ(res.status, 403);
  EXPECT_FALSE(bridge_->LastUpstreamError().err);
}

TEST_F(TlsbridgeServerDownTest, CloseEndsOpenConnectionsAndTheListener) {
  testing::HttpConn conn(bridge_->Port());
  ASSERT_EQ(conn.Send(Request{"GET", "/x"}).status, 502);  // the connection stays open after a 502
  int port = bridge_->Port();
  ASSERT_TRUE(bridge_->Close());
  EXPECT_TRUE(conn.PeerClosed());
  EXPECT_THROW(testing::HttpConn{port}, std::exception);
  EXPECT_TRUE(bridge_->Close());  // idempotent
}

TEST(TlsbridgeRelay, BodiesOfEveryFramingArriveWholeAndTheServerConnectionIsKept) {
  // Bodies larger than one relay step, a body sent together with its header, a chunked one
  // and an empty one, all on the one connection the server accepts: each must end exactly
  // where its framing says, or the next answer is read from the middle of a body.
  std::string big(600 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string reply;
    std::string body;
  };
  const Case cases[] = {
      {"known length over several relay steps",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, big},
      {"short body in the header's packet", "HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\n\r\n2345", "2345"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "hello world"},
      {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"known length again after the others", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nend", "end"},
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) replies.push_back(c.reply);
  ScriptedServer server(replies);
  auto b = StartWithClientCert("https://127.0.0.1:" + std::to_string(server.Port()) + "/", testCA().CertPEM(), 0, "",
                               "", Hooks{[](std::string_view) {}});
  ASSERT_TRUE(b) << b.error().message();
  testing::HttpConn conn((*b)->Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = conn.Send(Request{"GET", "/x"});
    EXPECT_LT(res.status, 300);
    EXPECT_EQ(res.body.size(), c.body.size());
    EXPECT_TRUE(res.body == c.body);
  }
  EXPECT_EQ(server.Answered(), static_cast<int>(std::size(cases)));
  EXPECT_FALSE((*b)->LastUpstreamError().err) << (*b)->LastUpstreamError().err->message();
}

TEST(TlsbridgeRelay, AnswersWithoutABodyOrWithAnInterimAnswerEndWhereTheyShould) {
  // Answers whose header alone decides where they end and an interim answer ahead of the real
  // one, all on the one connection the server accepts: the client sees only final answers, and
  // a body announced but not sent is never waited for, or the next answer would be lost.
  struct Case {
    const char* name;
    const char* method;
    std::string reply;
    int status;
    std::string body;
    const char* header;  // a header the client must see, with its value
    const char* value;
  };
  const Case cases[] = {
      {"interim answer before the real one", "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok", "Content-Length", "2"},
      {"HEAD with the length of the body it does not send", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200,
       "", "Content-Length", "5"},
      {"no content", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", nullptr, nullptr},
      {"not modified with the length of the unsent body", "GET",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304, "", "Content-Length", "10"},
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) replies.push_back(c.reply);
  ScriptedServer server(replies);
  auto b = bridgeTo(server);
  ASSERT_TRUE(b) << b.error().message();
  testing::HttpConn conn((*b)->Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn.WriteRaw(fmt::format("{} /x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", c.method, (*b)->Port()));
    auto res = conn.ReadResponse(std::string_view(c.method) == "HEAD", /*interim=*/true);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    if (c.header) {
      EXPECT_EQ(res.Header(c.header), c.value);
    }
  }
  EXPECT_EQ(server.Answered(), static_cast<int>(std::size(cases)));
  EXPECT_FALSE((*b)->LastUpstreamError().err) << (*b)->LastUpstreamError().err->message();
}

TEST(TlsbridgeRelay, ABodyTheServerCutsShortIsCutShortForTheClientAndRecorded) {
  // The status line is out before the body breaks: the client must see a broken response,
  // never one that looks complete.
  ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x')});
  auto b = StartWithClientCert("https://127.0.0.1:" + std::to_string(server.Port()) + "/", testCA().CertPEM(), 0, "",
                               "", Hooks{[](std::string_view) {}});
  ASSERT_TRUE(b) << b.error().message();
  testing::HttpConn conn((*b)->Port());
  EXPECT_ANY_THROW(conn.Send(Request{"GET", "/pack"}));
  auto last = (*b)->LastUpstreamError();
  ASSERT_TRUE(last.err);
  EXPECT_TRUE(last.err->message().starts_with("read response body from 127.0.0.1:" + std::to_string(server.Port())))
      << last.err->message();
}

}  // namespace
}  // namespace fh::tlsbridge
