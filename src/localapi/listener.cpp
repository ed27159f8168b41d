#include "localapi/listener.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/heap.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "localapi/server.h"

namespace fh::localapi {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// What is drained after refusing a request, so the client reads the answer instead of a reset
// connection; beyond this the connection is simply closed.
constexpr size_t kDrainLimit = 64u << 20;
// A request's head (request line and fields) may hold this much; longer ones get 431.
constexpr uint32_t kMaxHeadBytes = 8u << 10;
// A request target this long (or a request line that never ends within the head's limit) gets 414.
constexpr size_t kMaxRequestLine = 4u << 10;

std::string sv(beast::string_view s) {
  return std::string(s.data(), s.size());
}

bool isParseError(const boost::system::error_code& ec) {
  static const auto& cat = http::make_error_code(http::error::end_of_stream).category();
  return ec.category() == cat && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct Listener::Impl {
  explicit Impl(ListenerLimits l) : limits(l) {}
  ListenerLimits limits;
  asio::io_context ioc{1};  // the acceptor's; run by the accept thread
  tcp::acceptor acceptor{ioc};
  tcp::endpoint bound;
  std::jthread acceptThread;
  Context root = Context::Background().WithCancel();

  std::mutex handlerMu;  // guards handler (a pointer swap)
  std::shared_ptr<const Handler> handler;

  // Each connection has its own thread and its own io_context, run only by that thread: its
  // socket is used by nobody else, and closing it from outside is a handler posted to it, which
  // also ends a read that is waiting (a plain shutdown does not wake one on Windows). The
  // io_context is declared first so the socket always goes before it.
  struct Conn {
    asio::io_context ioc{1};
    tcp::socket sock{ioc};
    bool busy = false;     // a request is being handled or answered (guarded by Impl::mu)
    bool served = false;   // a request was completed on it (guarded by Impl::mu)
    bool evicted = false;  // closed to make room (guarded by Impl::mu)
    bool done = false;     // the thread has finished (guarded by Impl::mu)
    std::thread thread;
  };
  std::mutex mu;  // guards conns, pending, closing and each Conn's flags
  std::condition_variable cv;
  std::list<Conn> conns;    // in the order they were accepted
  std::list<Conn> pending;  // the one connection being accepted; owned here until it is kept
  bool closing = false;

  std::shared_ptr<const Handler> current() {
    std::lock_guard lock(handlerMu);
    return handler;
  }

  void accept();
  void serve(Conn& c);
  void reapLocked();
  bool makeRoomLocked();
  bool handleOne(Conn& c, beast::flat_buffer& buf, bool first);
  bool reply(Conn& c, Response& resp, unsigned version, bool keepAlive, bool head);
  void drain(Conn& c);
  static void closeConn(Conn& c) {
    asio::post(c.ioc, [&c] {
      boost::system::error_code ec;
      c.sock.shutdown(tcp::socket::shutdown_both, ec);
      c.sock.close(ec);
    });
  }
};

// Runs one asynchronous operation on the connection's own io_context until it completes or
// `limit` passes (then the socket is closed and the result is timed_out).
template <class Start>
boost::system::error_code runOp(Listener::Impl::Conn& c, Duration limit, Start start) {
  boost::system::error_code result = asio::error::operation_aborted;
  bool finished = false, expired = false;
  asio::steady_timer timer(c.ioc);
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(limit));
  timer.async_wait([&](boost::system::error_code ec) {
    if (ec || finished) return;
    expired = true;
    c.sock.close(ec);
  });
  start([&](boost::system::error_code ec, size_t) {
    result = ec;
    finished = true;
    timer.cancel();
  });
  c.ioc.restart();
  c.ioc.run();
  return expired ? asio::error::timed_out : result;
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

// Closes the oldest connection that has not completed a request, else the oldest idle one, so
// that idle or trickling clients cannot keep honest ones out. False when every connection is
// busy with a request.
bool Listener::Impl::makeRoomLocked() {
  size_t live = 0;
  for (const auto& c : conns) live += !c.evicted;
  if (live < limits.maxConnections) return true;
  Conn* victim = nullptr;
  for (auto& c : conns) {
    if (c.evicted || c.busy) continue;
    if (!c.served) {
      victim = &c;
      break;
    }
    if (!victim) victim = &c;
  }
  if (!victim) return false;
  victim->evicted = true;
  closeConn(*victim);
  return true;
}

void Listener::Impl::accept() {
  Conn& next = pending.emplace_back();
  acceptor.async_accept(next.sock, [this](boost::system::error_code ec) {
    std::lock_guard lock(mu);
    if (closing || ec == asio::error::operation_aborted) {
      pending.clear();
      return;
    }
    reapLocked();
    if (!ec && makeRoomLocked()) {
      Conn& c = pending.front();
      c.sock.set_option(tcp::no_delay(true), ec);
      conns.splice(conns.end(), pending);
      c.thread = std::thread([this, &c] { serve(c); });
    } else {
      pending.clear();  // a failed accept, or no room: the socket closes before its io_context goes
    }
    accept();
  });
}

void Listener::Impl::serve(Conn& c) {
  beast::flat_buffer buf;
  for (bool first = true; handleOne(c, buf, first); first = false) {
  }
  boost::system::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_both, ec);
  c.sock.close(ec);
  bool quiet = false;
  {
    std::lock_guard lock(mu);
    c.done = true;
    quiet = std::all_of(conns.begin(), conns.end(), [](const Conn& other) { return other.done; });
    cv.notify_all();
  }
  // The last open connection has gone: what the requests left free in the heap goes back to
  // the system rather than staying resident until the next page or tray asks.
  if (quiet) ReturnFreeHeap();
}

// Writes the reply; false when the connection is to be closed.
bool Listener::Impl::reply(Conn& c, Response& resp, unsigned version, bool keepAlive, bool head) {
  http::response<http::string_body> out{static_cast<http::status>(resp.status), version};
  for (const auto& [k, v] : resp.headers) out.insert(k, v);
  size_t bodySize = resp.body.size();
  if (!head) out.body() = std::move(resp.body);
  out.keep_alive(keepAlive);
  out.content_length(bodySize);
  auto ec = runOp(c, limits.idleTimeout, [&](auto done) { http::async_write(c.sock, out, done); });
  return !ec;
}

// Reads what the client still sends after a refused request, for a while, before closing.
void Listener::Impl::drain(Conn& c) {
  boost::system::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  char sink[16384];
  auto until = std::chrono::steady_clock::now() + limits.requestTimeout;
  for (size_t drained = 0; !ec && drained < kDrainLimit;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) break;
    size_t n = 0;
    ec = runOp(c, std::chrono::duration_cast<Duration>(left), [&](auto done) {
      c.sock.async_read_some(asio::buffer(sink), [&n, done](boost::system::error_code e, size_t got) {
        n = got;
        done(e, got);
      });
    });
    drained += n;
  }
}

// Reads, answers and writes one request; false when the connection is to be closed.
bool Listener::Impl::handleOne(Conn& c, beast::flat_buffer& buf, bool first) {
  boost::system::error_code ec;
  if (!first && buf.size() == 0) {
    // A kept-alive connection waits for the first bytes of its next request.
    size_t n = 0;
    ec = runOp(c, limits.idleTimeout, [&](auto done) {
      c.sock.async_read_some(buf.prepare(4096), [&n, done](boost::system::error_code e, size_t got) {
        n = got;
        done(e, got);
      });
    });
    if (ec) return false;
    buf.commit(n);
  }
  // The whole request, head and body, must arrive within the request time-out.
  auto until = std::chrono::steady_clock::now() + limits.requestTimeout;
  auto left = [&] { return std::chrono::duration_cast<Duration>(until - std::chrono::steady_clock::now()); };
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxHeadBytes);
  parser.body_limit(kMaxBodyBytes);
  ec = runOp(c, left(), [&](auto done) { http::async_read_header(c.sock, buf, parser, done); });
  // A declared length over the limit fails the header read already.
  bool tooLarge = ec == http::error::body_limit;
  if (ec && !tooLarge) {
    if (!isParseError(ec)) return false;  // closed, reset or timed out: nobody to answer
    Response resp;
    if (ec == http::error::header_limit) {
      // The request line is parsed (and its target known) before the fields are read: a
      // missing target means the request line itself did not fit.
      auto target = parser.get().target();
      if (target.empty() || target.size() > kMaxRequestLine) {
        WriteError(resp, 414, "request line too long");
      } else {
        WriteError(resp, 431, "request header fields too large");
      }
    } else {
      WriteError(resp, 400, "bad request");
    }
    if (reply(c, resp, 11, false, false)) drain(c);
    return false;
  }
  auto& head = parser.get();
  if (!tooLarge && head.count(http::field::content_length) > 0 && head.count(http::field::transfer_encoding) > 0) {
    // Two framings of one body: whichever a proxy in between believed, the other is smuggled.
    Response resp;
    WriteError(resp, 400, "bad request: Content-Length together with Transfer-Encoding");
    if (reply(c, resp, head.version(), false, false)) drain(c);
    return false;
  }
  if (!tooLarge) {
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, head.version()};
      ec = runOp(c, left(), [&](auto done) { http::async_write(c.sock, cont, done); });
    }
    if (!ec) ec = runOp(c, left(), [&](auto done) { http::async_read(c.sock, buf, parser, done); });
    if (ec == http::error::body_limit) {
      tooLarge = true;  // a chunked body that grew too large
    } else if (ec) {
      return false;
    }
  }
  {
    std::lock_guard lock(mu);
    if (closing || c.evicted) return false;
    c.busy = true;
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
  bool written = reply(c, resp, head.version(), keepAlive, method == "HEAD");

  bool stopping;
  {
    std::lock_guard lock(mu);
    c.busy = false;
    c.served = true;
    stopping = closing || c.evicted;
    cv.notify_all();
  }
  if (tooLarge && written) drain(c);
  return written && keepAlive && !stopping;
}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& addr, ListenerLimits limits) {
  auto hp = SplitHostPort(addr);
  if (!hp) return hp.error().wrap(fmt::format("listen {}", addr));
  long long port = 0;
  if (!ParseInt(hp->Port, port) || port < 0 || port > 65535) return Errorf("listen {}: bad port", addr);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->Host, ec);
  if (ec) return Error(fmt::format("listen {}: host is not an IP address", addr));

  auto impl = std::make_unique<Impl>(limits);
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
