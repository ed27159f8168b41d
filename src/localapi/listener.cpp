#include "localapi/listener.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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
// Connections beyond this many are closed at once: each holds a thread, and the console's
// clients (the pages and the tray) need a handful.
constexpr size_t kMaxConnections = 256;

std::string sv(beast::string_view s) {
  return std::string(s.data(), s.size());
}

}  // namespace

struct Listener::Impl {
  asio::io_context ioc{1};  // the acceptor's; run by the accept thread
  tcp::acceptor acceptor{ioc};
  tcp::endpoint bound;
  std::jthread acceptThread;
  Context root = Context::Background().WithCancel();

  std::mutex handlerMu;  // guards handler (a pointer swap)
  std::shared_ptr<const Handler> handler;

  // Each connection has its own thread and its own io_context, run only by that thread: its
  // socket is used by nobody else, and closing it from outside is a handler posted to it, which
  // also ends a read that is waiting (a plain shutdown does not wake one on Windows).
  struct Conn {
    explicit Conn(std::unique_ptr<asio::io_context> c, tcp::socket s) : ioc(std::move(c)), sock(std::move(s)) {}
    std::unique_ptr<asio::io_context> ioc;
    tcp::socket sock;
    bool busy = false;  // a request is being handled (guarded by Impl::mu)
    bool done = false;  // the thread has finished (guarded by Impl::mu)
    std::thread thread;
  };
  std::mutex mu;  // guards conns, closing and each Conn's flags
  std::condition_variable cv;
  std::list<Conn> conns;
  bool closing = false;
  std::unique_ptr<asio::io_context> nextIoc;  // the io_context of the connection being accepted

  std::shared_ptr<const Handler> current() {
    std::lock_guard lock(handlerMu);
    return handler;
  }

  void accept();
  void serve(Conn& c);
  void reapLocked();
  bool handleOne(Conn& c, beast::flat_buffer& buf);
  static void closeConn(Conn& c) {
    asio::post(*c.ioc, [&c] {
      boost::system::error_code ec;
      c.sock.shutdown(tcp::socket::shutdown_both, ec);
      c.sock.close(ec);
    });
  }
};

// Runs one asynchronous operation on the connection's own io_context until it completes.
template <class Start>
boost::system::error_code runOp(asio::io_context& ioc, Start start) {
  boost::system::error_code result = asio::error::operation_aborted;
  start([&](boost::system::error_code ec, size_t) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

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

void Listener::Impl::accept() {
  nextIoc = std::make_unique<asio::io_context>(1);
  acceptor.async_accept(*nextIoc, [this](boost::system::error_code ec, tcp::socket sock) {
    std::lock_guard lock(mu);
    if (closing || ec == asio::error::operation_aborted) return;
    reapLocked();
    // A failed accept, or more connections than allowed (the socket closes as it goes).
    if (!ec && conns.size() < kMaxConnections) {
      sock.set_option(tcp::no_delay(true), ec);
      Conn& c = conns.emplace_back(std::move(nextIoc), std::move(sock));
      c.thread = std::thread([this, &c] { serve(c); });
    }
    accept();
  });
}

void Listener::Impl::serve(Conn& c) {
  beast::flat_buffer buf;
  while (handleOne(c, buf)) {
  }
  boost::system::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_both, ec);
  c.sock.close(ec);
  std::lock_guard lock(mu);
  c.done = true;
  cv.notify_all();
}

// Reads, answers and writes one request; false when the connection is to be closed.
bool Listener::Impl::handleOne(Conn& c, beast::flat_buffer& buf) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(kMaxBodyBytes);
  auto ec = runOp(*c.ioc, [&](auto done) { http::async_read_header(c.sock, buf, parser, done); });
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
      ec = runOp(*c.ioc, [&](auto done) { http::async_write(c.sock, cont, done); });
    }
    if (!ec) ec = runOp(*c.ioc, [&](auto done) { http::async_read(c.sock, buf, parser, done); });
    if (ec == http::error::body_limit) {
      tooLarge = true;  // a chunked body that grew too large
    } else if (ec) {
      std::lock_guard lock(mu);
      c.busy = false;
      return false;
    }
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
  ec = runOp(*c.ioc, [&](auto done) { http::async_write(c.sock, out, done); });

  bool stopping;
  {
    std::lock_guard lock(mu);
    c.busy = false;
    stopping = closing;
    cv.notify_all();
  }
  if (tooLarge && !ec) {
    c.sock.shutdown(tcp::socket::shutdown_send, ec);
    char sink[16384];
    for (size_t drained = 0; !ec && drained < kDrainLimit;) {
      size_t n = 0;
      ec = runOp(*c.ioc, [&](auto done) {
        c.sock.async_read_some(asio::buffer(sink), [&n, done](boost::system::error_code e, size_t got) {
          n = got;
          done(e, got);
        });
      });
      drained += n;
    }
  }
  return !ec && keepAlive && !stopping;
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
  raw->accept();
  impl->acceptThread = std::jthread([raw] { raw->ioc.run(); });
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
  asio::post(s.ioc, [&s] {
    boost::system::error_code ec;
    s.acceptor.close(ec);
  });
  if (s.acceptThread.joinable()) s.acceptThread.join();

  std::unique_lock lock(s.mu);
  for (auto& c : s.conns) {
    if (!c.busy && !c.done) Impl::closeConn(c);  // idle: waiting for a request
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  s.cv.wait_until(lock, deadline, [&] {
    for (auto& c : s.conns) {
      if (!c.done) return false;
    }
    return true;
  });
  // Whatever still runs is cut: its context ends and its socket closes at its next read or write.
  s.root.Cancel();
  for (auto& c : s.conns) {
    if (!c.done) Impl::closeConn(c);
  }
  std::list<Impl::Conn> rest;
  rest.splice(rest.end(), s.conns);
  lock.unlock();
  for (auto& c : rest) c.thread.join();
}

}  // namespace fh::localapi
