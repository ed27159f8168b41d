/*
 * Runs Discovery against a responder in the same process, over real multicast sockets, and checks
 * address parsing on its own. A Responder binds a free port and the tests point Find at it, which
 * keeps them off the standard mDNS port. Its thread records a query before answering it, so a test
 * can read Queries() as soon as Find has returned a server. Tests that need an answer skip
 * themselves where joining the group fails.
 */
#include "discovery/mdns/mdns.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "discovery/mdns/dns.h"
#include "discovery/mdns/testdata_builder.h"

namespace fh::discovery::mdns {
namespace {
namespace asio = boost::asio;
using udp = asio::ip::udp;

// A responder on a loopback multicast path: joined to the group on 127.0.0.1 at a port of its
// own, answering every query by unicast to its sender with `replies`.
class Responder {
 public:
  // Port 0 lets the system pick a free port, read back through Port(). The thread starts last,
  // once the socket is bound and joined_ is final.
  explicit Responder(std::vector<std::vector<uint8_t>> replies, const std::string& group = "224.0.0.251")
      : replies_(std::move(replies)) {
    sock_.open(udp::v4());
    sock_.set_option(asio::socket_base::reuse_address(true));
    sock_.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
    boost::system::error_code ec;
    // Two joins, on loopback and on the interface the system picks; one success is enough for
    // Joined(), so a failed first join alone does not skip the test.
    sock_.set_option(
        asio::ip::multicast::join_group(asio::ip::make_address_v4(group), asio::ip::make_address_v4("127.0.0.1")), ec);
    joined_ = !ec;
    sock_.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(group)), ec);
    joined_ = joined_ || !ec;
    thread_ = std::jthread([this] { serve(); });
  }
  // serve() blocks in receive_from and does not look at the jthread's stop request, so the socket
  // has to fail its receive before thread_ is joined.
  ~Responder() {
    boost::system::error_code ec;
    sock_.shutdown(udp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  uint16_t Port() const { return sock_.local_endpoint().port(); }
  bool Joined() const { return joined_; }
  std::vector<std::vector<uint8_t>> Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  void serve() {
    std::vector<uint8_t> buf(9000);
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return;
      {
        std::lock_guard lock(mu_);
        queries_.emplace_back(buf.begin(), buf.begin() + static_cast<long>(n));
      }
      for (const auto& r : replies_) sock_.send_to(asio::buffer(r), from, 0, ec);
    }
  }
  asio::io_context ioc_;
  udp::socket sock_{ioc_};
  std::vector<std::vector<uint8_t>> replies_;
  bool joined_ = false;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> queries_;
  // Declared last, hence destroyed first: its join ends before the socket, mutex and vectors that
  // serve() uses go away.
  std::jthread thread_;
};

const std::string kInst = "Office Backup._fernhollow._tcp.local.";

TEST(Find, AnswersOverLoopbackMulticast) {
  using testdata::Reply;
  // The PTR travels in one datagram and the SRV with its address in another, so the server appears
  // only if Find joins records across replies.
  Responder r({Reply().ptr(kService, kInst).bytes(),
               Reply().srv(kInst, 8443, "nas.local.").a("nas.local.", {127, 0, 0, 1}, 2).bytes()});
  if (!r.Joined()) GTEST_SKIP() << "this machine cannot join a multicast group";
  Discovery d;
  d.port = r.Port();
  auto found = d.Find(Context::Background(), 500ms);
  ASSERT_TRUE(found) << found.error().message();
  // Sent once per interface and once on the default route: the same server, listed once.
  EXPECT_EQ(*found, (std::vector<Server>{{"Office Backup", "127.0.0.1:8443", "nas.local:8443"}}));
  auto queries = r.Queries();
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries.front(), *BuildQuery(kService));
}

TEST(Find, NothingFoundEndsAfterTheListeningTimeOrTheContext) {
  Responder silent({});
  Discovery d;
  d.port = silent.Port();
  auto start = std::chrono::steady_clock::now();
  auto found = d.Find(Context::Background(), 300ms);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  Context ctx = Context::Background().WithCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  // Listening would take 60 s and the cancel comes after about 100 ms; the 30 s bound tolerates a
  // slow machine yet still shows that the context ended the call.
  found = d.Find(ctx, 60s);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(At, TakesAnIPv4MulticastGroupAndAPortOnly) {
  struct Case {
    const char* addr;
    const char* group;  // nullptr: refused
    uint16_t port;
  };
  const Case cases[] = {
      {"224.0.0.251:5353", "224.0.0.251", 5353},
      {"239.255.0.7:65535", "239.255.0.7", 65535},
      {"127.0.0.1:5353", nullptr, 0},  // unicast
      {"255.255.255.255:5353", nullptr, 0},
      {"224.0.0.251", nullptr, 0},
      {"224.0.0.251:", nullptr, 0},
      {"224.0.0.251:0", nullptr, 0},
      {"224.0.0.251:65536", nullptr, 0},
      {"224.0.0.251:53x", nullptr, 0},
      {"224.0.0.251:-1", nullptr, 0},
      {"mdns.local:5353", nullptr, 0},
      {"[ff02::fb]:5353", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto d = Discovery::At(c.addr);
    if (!c.group) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), fmt::format("mdns address {:?}: want an IPv4 multicast group and a port, like "
                                                 "224.0.0.251:5353",
                                                 c.addr));
      continue;
    }
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->group, c.group);
    EXPECT_EQ(d->port, c.port);
  }
}

TEST(Find, AsksAtTheConfiguredGroupAndPort) {
  using testdata::Reply;
  // A responder on a group of its own, at a port of its own: the standard address never reaches it.
  Responder r({Reply().ptr(kService, kInst).srv(kInst, 9443, "lab.local.").a("lab.local.", {127, 0, 0, 2}).bytes()},
              "239.255.70.1");
  if (!r.Joined()) GTEST_SKIP() << "this machine cannot join a multicast group";
  // The port is known only after the responder has bound, so the address text is built here and
  // passes through At as a configured one would.
  auto d = Discovery::At("239.255.70.1:" + std::to_string(r.Port()));
  ASSERT_TRUE(d) << d.error().message();
  auto found = d->Find(Context::Background(), 500ms);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (std::vector<Server>{{"Office Backup", "127.0.0.2:9443", "lab.local:9443"}}));
}

}  // namespace
}  // namespace fh::discovery::mdns
