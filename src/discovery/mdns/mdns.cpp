/*
 * Turns an address text into a group and port, then asks that group for servers and gathers what
 * answers. Find sends the same query on the listed interfaces and once more on the default route,
 * then runs reads, timer and cancellation on one local io_context, so their handlers execute on
 * the calling thread and need no lock. Closing the socket is what ends the reading, and the
 * records kept until then go to ServersFrom.
 */
#include "discovery/mdns/mdns.h"

#include <charconv>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/netaddr.h"
#include "discovery/mdns/dns.h"

namespace fh::discovery::mdns {
namespace asio = boost::asio;
using udp = asio::ip::udp;

Result<Discovery> Discovery::At(std::string_view addr) {
  auto bad = [&] {
    return Errorf("mdns address {:?}: want an IPv4 multicast group and a port, like {}", addr, kDefaultAddr);
  };
  auto hp = SplitHostPort(addr);
  if (!hp) return bad();
  std::string_view portText = hp->Port;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit, so "53x" parses as 53 and only the end test refuses
  // it; 65536 fits in unsigned and falls to the range test.
  if (ec != std::errc{} || end != portText.data() + portText.size() || port == 0 || port > 65535) return bad();
  boost::system::error_code aec;
  auto group = asio::ip::make_address_v4(hp->Host, aec);
  if (aec || !group.is_multicast()) return bad();
  Discovery d;
  d.group = group.to_string();
  d.port = static_cast<uint16_t>(port);
  return d;
}

Result<std::vector<Server>> Discovery::Find(const Context& ctx, Duration listen) const {
  asio::io_context ioc;
  udp::socket sock(ioc);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return Errorf("mdns listen: {}", ec.message());
  boost::system::error_code ignored;
  sock.set_option(asio::ip::multicast::enable_loopback(true), ignored);  // a server on this machine answers too

  auto query = BuildQuery(kService);
  if (!query) return Errorf("mdns query: cannot write {}", kService);
  auto groupAddr = asio::ip::make_address_v4(group, ec);
  if (ec) return Errorf("mdns listen: group {:?}: {}", group, ec.message());
  udp::endpoint dest(groupAddr, port);
  for (const auto& ifaddr : MulticastInterfaces()) {
    auto a = asio::ip::make_address_v4(ifaddr, ec);
    if (ec) continue;
    sock.set_option(asio::ip::multicast::outbound_interface(a), ec);
    if (!ec) sock.send_to(asio::buffer(*query), dest, 0, ignored);
  }
  // The loop leaves the socket on the last interface tried; the any address hands the choice back
  // to the system's routing.
  sock.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::any()), ignored);
  sock.send_to(asio::buffer(*query), dest, 0, ignored);

  auto deadline = std::chrono::steady_clock::now() + listen;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  asio::steady_timer timer(ioc, deadline);
  timer.async_wait([&](boost::system::error_code e) {
    if (!e) sock.close(ignored);
  });
  // Ends the reading when the caller gives up, from whichever thread cancels.
  CancelCallback cb = ctx.OnCancel([&] { asio::post(ioc, [&] { sock.close(ignored); }); });

  // Pooled over all datagrams, since a PTR may arrive in one reply and its SRV and A in another.
  std::vector<Record> kept;
  std::vector<uint8_t> buf(9000);
  udp::endpoint sender;
  std::function<void()> readNext = [&] {
    sock.async_receive_from(asio::buffer(buf), sender, [&](boost::system::error_code e, size_t n) {
      if (e) {
        // Without this, ioc.run() would keep waiting for the timer after a cancelled or failed
        // read.
        timer.cancel();
        return;
      }
      if (auto recs = ParseAnswers(std::span<const uint8_t>(buf.data(), n))) {
        kept.insert(kept.end(), recs->begin(), recs->end());
      }
      readNext();
    });
  };
  readNext();
  ioc.run();
  // The callback refers to ioc and sock, so it goes while both still exist.
  cb.reset();
  return ServersFrom(kept);
}

}  // namespace fh::discovery::mdns
