#include "localapi/listener.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/text.h"
#include "localapi/server.h"

namespace fh::localapi {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// What is drained after refusing an oversized body, so the client reads the answer instead of a
// reset connection; beyond this the connection is simply closed.
constexpr size_t kDrainLimit = 64u << 20;

std::string sv(beast::string_view s) {
  return std::string(s.data(), s.size());
}

}  // namespace

struct Listener::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  tcp::endpoint bound;
  std::jthread acceptThread;
  Context root = Context::Background().WithCancel();

  std::mutex handlerMu;  // guards handler (a pointer swap)
  std::shared_ptr<const Handler> handler;

  struct Conn {
    explicit Conn(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    bool busy = false;  // a request is being handled (guarded by Impl::mu)
    bool done = false;  // the thread has finished (guarded by Impl::mu)
    std::thread thread;
  };
  std::mutex mu;  // guards conns, closing and each Conn's flags
  std::condition_variable cv;
  std::list<Conn> conns;
  bool closing = false;

  std::shared_ptr<const Handler> current() {
    std::lock_guard lock(handlerMu);
    return handler;
  }

  void acceptLoop();
  void serve(Conn& c);
  void reapLocked();
  bool handleOne(Conn& c, beast::flat_buffer& buf);
};

void Listener::Impl::reapLocked() {
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->done) {
      it->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void Listener::Impl::acceptLoop() {
  for (;;) {
    tcp::socket sock(ioc);
    boost::system::error_code ec;
    acceptor.accept(sock, ec);
    std::lock_guard lock(mu);
    if (closing) return;
    reapLocked();
    if (ec) continue;  // a connection that failed before it was accepted
    sock.set_option(tcp::no_delay(true), ec);
    Conn& c = conns.emplace_back(std::move(sock));
    c.thread = std::thread([this, &c] { serve(c); });
  }
}

void Listener::Impl::serve(Conn& c) {
  beast::flat_buffer buf;
  while (handleOne(c, buf)) {
  }
  boost::system::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_both, ec);
  std::lock_guard lock(mu);
  c.done = true;
  cv.notify_all();
}

// Reads, answers and writes one request; false when the connection is to be closed.
bool Listener::Impl::handleOne(Conn& c, beast::flat_buffer& buf) {
  boost::system::error_code ec;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kMaxBodyBytes);
  http::read_header(c.sock, buf, parser, ec);
  // A declared length over the limit fails the header read already.
  bool tooLarge = ec == http::error::body_limit;
  if (ec && !tooLarge) return false;
  {
    std::lock_guard lock(mu);
    if (closing) return false;
    c.busy = true;
  }
  auto& head = parser.get();
  if (!tooLarge) {
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, head.version()};
      http::write(c.sock, cont, ec);
    }
    http::read(c.sock, buf, parser, ec);
    if (ec == http::error::body_limit)
      tooLarge = true;  // a chunked body that grew too large
    else if (ec)
      return false;
  }

  Response resp;
  bool keepAlive = head.keep_alive() && !tooLarge;
  std::string method = sv(head.method_string());
  if (tooLarge) {
    WriteError(resp, 413, "request body too large");
  } else if (auto target = SplitTarget(sv(head.target())); !target) {
    WriteError(resp, 400, "bad request");
    keepAlive = false;
  } else {
    Request req;
    req.method = method;
    req.path = std::move(target->first);
    req.rawQuery = std::move(target->second);
    for (const auto& f : head) req.headers.emplace_back(sv(f.name_string()), sv(f.value()));
    req.body = std::move(parser.get().body());
    auto h = current();
    (*h)(root, req, resp);
  }

  http::response<http::string_body> out{static_cast<http::status>(resp.status), head.version()};
  for (const auto& [k, v] : resp.headers) out.insert(k, v);
  size_t bodySize = resp.body.size();
  if (method != "HEAD") out.body() = std::move(resp.body);
  out.keep_alive(keepAlive);
  out.content_length(bodySize);
  http::write(c.sock, out, ec);

  bool closing_;
  {
    std::lock_guard lock(mu);
    c.busy = false;
    closing_ = closing;
    cv.notify_all();
  }
  if (tooLarge && !ec) {
    c.sock.shutdown(tcp::socket::shutdown_send, ec);
    char sink[16384];
    for (size_t drained = 0; !ec && drained < kDrainLimit;) drained += c.sock.read_some(asio::buffer(sink), ec);
  }
  return !ec && keepAlive && !closing_;
}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("listen {}: missing port", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  long long port = 0;
  if (!ParseInt(addr.substr(colon + 1), port) || port < 0 || port > 65535) return Errorf("listen {}: bad port", addr);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Error(fmt::format("listen {}: host is not an IP address", addr));

  auto impl = std::make_unique<Impl>();
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->bound = impl->acceptor.local_endpoint(ec);
  if (ec) return OsError("listen " + addr, std::error_code(ec.value(), std::system_category()));
  impl->handler = std::make_shared<const Handler>(
      [](const Context&, const Request&, Response& resp) { WriteError(resp, 503, "console starting"); });
  Impl* raw = impl.get();
  impl->acceptThread = std::jthread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() {
  Close();
}

std::string Listener::Addr() const {
  auto a = impl_->bound.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(impl_->bound.port());
}

int Listener::Port() const {
  return impl_->bound.port();
}

void Listener::SetHandler(std::shared_ptr<const Handler> h) {
  std::lock_guard lock(impl_->handlerMu);
  impl_->handler = std::move(h);
}

void Listener::Close(Duration grace) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closing) return;
    s.closing = true;
  }
  boost::system::error_code ec;
  // Wakes the blocked accept: closing the acceptor from another thread is not portable, so a
  // connection to ourselves ends the wait, and the loop sees `closing`.
  {
    tcp::socket poke(s.ioc);
    poke.connect(s.bound, ec);
  }
  if (s.acceptThread.joinable()) s.acceptThread.join();
  s.acceptor.close(ec);

  std::unique_lock lock(s.mu);
  for (auto& c : s.conns) {
    if (!c.busy) c.sock.shutdown(tcp::socket::shutdown_both, ec);  // idle: waiting for a request
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  s.cv.wait_until(lock, deadline, [&] {
    for (auto& c : s.conns) {
      if (!c.done) return false;
    }
    return true;
  });
  s.root.Cancel();
  for (auto& c : s.conns) {
    if (!c.done) c.sock.shutdown(tcp::socket::shutdown_both, ec);
  }
  std::list<Impl::Conn> rest;
  rest.splice(rest.end(), s.conns);
  lock.unlock();
  for (auto& c : rest) c.thread.join();
}

}  // namespace fh::localapi
