/*
 * Speaks HTTP/1.1 through Beast over one blocking loopback socket, opened in the constructor.
 * HttpConn::Send writes a request and reads its answer through ReadResponse; after WriteRaw the
 * caller calls ReadResponse itself. The read buffer lives as long as the socket, so bytes read
 * past one response serve the next.
 */
#include "testing/http_client.h"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace fh::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return {};
}

// Members are destroyed in reverse order, so the socket goes before the io_context it is
// registered with.
struct HttpConn::State {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;
};

HttpConn::HttpConn(int port) : s_(std::make_unique<State>()), port_(port) {
  s_->sock.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)));
}

HttpConn::~HttpConn() = default;

Response HttpConn::Send(const Request& r) {
  http::request<http::string_body> req(http::string_to_verb(r.method), r.target, 11);
  if (req.method() == http::verb::unknown) req.method_string(r.method);
  bool hasHost = false;
  for (const auto& [k, v] : r.headers) {
    req.insert(k, v);
    hasHost = hasHost || beast::iequals(k, "host");
  }
  if (!hasHost) req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  req.body() = r.body;
  // An empty PUT still gets "Content-Length: 0"; other requests with no body have no framing
  // header added.
  if (!r.body.empty() || r.method == "PUT") req.prepare_payload();
  http::write(s_->sock, req);
  return ReadResponse(req.method() == http::verb::head);
}

void HttpConn::WriteRaw(std::string_view bytes) {
  asio::write(s_->sock, asio::buffer(bytes.data(), bytes.size()));
}

Response HttpConn::ReadResponse(bool head, bool interim) {
  http::response_parser<http::string_body> p;
  p.body_limit(std::numeric_limits<uint64_t>::max());
  // An answer to HEAD may announce a length but carries no body; without the skip the read would
  // wait for bytes that never come.
  p.skip(head);
  http::read(s_->sock, s_->buf, p);
  // 103 / 100 is 1, so that answer is dropped and a fresh parser reads on from the same buffer.
  if (p.get().result_int() / 100 == 1 && !interim) return ReadResponse(head, interim);
  Response out;
  out.status = p.get().result_int();
  for (const auto& f : p.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(p.get().body());
  return out;
}

bool HttpConn::PeerClosed() {
  char c;
  boost::system::error_code ec;
  s_->sock.read_some(asio::buffer(&c, 1), ec);
  return ec.failed();
}

Response Send(int port, const Request& r) {
  return HttpConn(port).Send(r);
}

}  // namespace fh::testing
