#include "tlsbridge/bridge.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/text.h"
#include "tlsbridge/rewrite.h"
#include "tlsbridge/sockopts.h"
#include "tlsbridge/tls_context.h"
#include "tlsbridge/upstream_err.h"

namespace fh::tlsbridge {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// A bare socket under the server's TLS: a relay step reads many records, and a timed stream
// would arm and disarm its timer around every one of them. Connect and handshake get their
// own deadline. Beast's wrapper keeps the writes of a header's many pieces in one record.
using SslStream = beast::ssl_stream<tcp::socket>;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto kHeaderTimeout = std::chrono::seconds(30);  // for reading a request's headers
constexpr auto kClientIdle = std::chrono::minutes(5);      // a quiet keep-alive connection from Kopia
constexpr auto kDialTimeout = std::chrono::seconds(15);
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);
constexpr auto kKeepAlive = std::chrono::seconds(30);
constexpr auto kIdleUpstream = std::chrono::seconds(90);
constexpr size_t kMaxIdleUpstream = 32;
constexpr size_t kChunk = 256 * 1024;  // one relay step; the most a body occupies in the bridge
constexpr uint32_t kHeaderLimit = 64 * 1024;

// One TLS connection to the server with what was read past the last response.
struct UpConn {
  std::unique_ptr<SslStream> stream;
  beast::flat_buffer buf;
  SteadyTime idleSince;
};

// Idle upstream connections kept for reuse, newest last.
class ConnPool {
 public:
  std::unique_ptr<UpConn> Get() {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (now - c->idleSince < kIdleUpstream) return c;
    }
    return nullptr;
  }
  void Put(std::unique_ptr<UpConn> c) {
    c->idleSince = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (idle_.size() >= kMaxIdleUpstream) idle_.pop_front();
    idle_.push_back(std::move(c));
  }
  void CloseAll() {
    std::deque<std::unique_ptr<UpConn>> drop;
    std::lock_guard lock(mu_);
    closed_ = true;
    drop.swap(idle_);
  }

 private:
  std::mutex mu_;
  std::deque<std::unique_ptr<UpConn>> idle_;
  bool closed_ = false;
};

// A kept connection the server has closed (or sent anything on) while it sat idle must not
// carry the next request: its body could not be replayed.
bool stillOpen(UpConn& c) {
  if (c.buf.size() != 0 || SSL_pending(c.stream->native_handle()) != 0) return false;
  // The socket is non-blocking for its whole life (see dial), so the peek cannot wait.
  boost::system::error_code ec;
  char probe;
  c.stream->next_layer().receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
  return ec == asio::error::would_block;
}

// Headers that describe one connection and must not pass through the proxy. The framing
// headers (Content-Length, Transfer-Encoding) are kept: the serialiser frames the body by them.
void removeHopByHop(http::fields& f) {
  std::vector<std::string> named;
  auto [first, last] = f.equal_range(http::field::connection);
  for (auto it = first; it != last; ++it) {
    for (auto token : Split(std::string_view(it->value().data(), it->value().size()), ",")) {
      token = TrimSpace(token);
      if (!token.empty()) named.emplace_back(token);
    }
  }
  for (const auto& n : named) {
    if (EqualFold(n, "content-length") || EqualFold(n, "transfer-encoding")) continue;
    f.erase(n);
  }
  for (auto field : {http::field::connection, http::field::keep_alive, http::field::proxy_connection,
                     http::field::proxy_authorization, http::field::proxy_authenticate, http::field::te,
                     http::field::trailer, http::field::upgrade}) {
    f.erase(field);
  }
}

std::string sv(beast::string_view s) {
  return std::string(s.data(), s.size());
}

// Two relay buffers: one is read into while the other is written out.
struct Chunks {
  std::vector<char> mem = std::vector<char>(2 * kChunk);
  char* operator[](int i) { return mem.data() + static_cast<size_t>(i) * kChunk; }
};

enum class RelayEnd { kDone, kReadFailed, kWriteFailed };
struct Relayed {
  RelayEnd end = RelayEnd::kDone;
  boost::system::error_code ec;
};

// Moves a message body from `p` (reading `in`) to `sr` (writing `out`, whose header is already
// out), reading the next piece while the last one is being written so that neither side waits
// for the other. `outMsg` is the message `sr` serialises; it is not the parser's message.
template <class In, class Parser, class Out, class Serializer, class OutMsg>
asio::awaitable<Relayed> relayBody(In& in, beast::flat_buffer& inBuf, Parser& p, Out& out, Serializer& sr,
                                   OutMsg& outMsg, Chunks& chunks) {
  using namespace asio::experimental::awaitable_operators;
  using ErrorCode = boost::system::error_code;
  auto readInto = [&](char* b) -> asio::awaitable<std::pair<ErrorCode, size_t>> {
    if (p.is_done()) co_return std::pair<ErrorCode, size_t>{};
    p.get().body().data = b;
    p.get().body().size = kChunk;
    auto [ec, n] = co_await http::async_read(in, inBuf, p, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    co_return std::pair{ec, kChunk - p.get().body().size};
  };
  auto writeOut = [&](char* b, size_t n, bool more) -> asio::awaitable<ErrorCode> {
    if (sr.is_done()) co_return ErrorCode{};
    outMsg.body().data = n ? b : nullptr;
    outMsg.body().size = n;
    outMsg.body().more = more;
    auto [ec, w] = co_await http::async_write(out, sr, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    co_return ec;
  };

  int cur = 0;
  auto [rec, n] = co_await readInto(chunks[cur]);
  if (rec) co_return Relayed{RelayEnd::kReadFailed, rec};
  while (!p.is_done()) {
    auto [r, wec] = co_await (readInto(chunks[1 - cur]) && writeOut(chunks[cur], n, true));
    if (wec) co_return Relayed{RelayEnd::kWriteFailed, wec};
    if (r.first) co_return Relayed{RelayEnd::kReadFailed, r.first};
    n = r.second;
    cur = 1 - cur;
  }
  if (auto wec = co_await writeOut(chunks[cur], n, false)) co_return Relayed{RelayEnd::kWriteFailed, wec};
  co_return Relayed{};
}

// Moves a response body of `length` bytes from the server's connection to the client. Each
// piece is read straight into a relay buffer: one wait for the socket, then, without waiting,
// every TLS record that has already arrived, until the piece is full. A trip through the
// event loop for each 16 KiB record costs more than decrypting it. Reads never go past the
// body, so the connection stays fit for the next request.
asio::awaitable<Relayed> relaySized(UpConn& c, uint64_t length, beast::tcp_stream& out, Chunks& chunks) {
  using namespace asio::experimental::awaitable_operators;
  using ErrorCode = boost::system::error_code;
  uint64_t left = length;
  auto readInto = [&](char* b) -> asio::awaitable<std::pair<ErrorCode, size_t>> {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
    // Body bytes that arrived together with the header come first.
    size_t got = asio::buffer_copy(asio::buffer(b, want), c.buf.data());
    c.buf.consume(got);
    ErrorCode ec;
    if (got == 0 && want != 0) {
      std::tie(ec, got) = co_await c.stream->async_read_some(asio::buffer(b, want), kTuple);
    }
    while (!ec && got < want) got += c.stream->read_some(asio::buffer(b + got, want - got), ec);
    if (ec == asio::error::would_block) ec = {};
    left -= got;
    co_return std::pair{ec, got};
  };
  auto writeOut = [&](char* b, size_t n) -> asio::awaitable<ErrorCode> {
    auto [ec, w] = co_await asio::async_write(out, asio::buffer(b, n), kTuple);
    co_return ec;
  };

  int cur = 0;
  auto [rec, n] = co_await readInto(chunks[cur]);
  if (rec) co_return Relayed{RelayEnd::kReadFailed, rec};
  while (left > 0) {
    auto [r, wec] = co_await (readInto(chunks[1 - cur]) && writeOut(chunks[cur], n));
    if (wec) co_return Relayed{RelayEnd::kWriteFailed, wec};
    if (r.first) co_return Relayed{RelayEnd::kReadFailed, r.first};
    n = r.second;
    cur = 1 - cur;
  }
  if (n != 0) {
    if (auto wec = co_await writeOut(chunks[cur], n)) co_return Relayed{RelayEnd::kWriteFailed, wec};
  }
  co_return Relayed{};
}

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

// Points a client's request at the server: its target, Host and Destination name the server,
// and the headers of the client's connection stay behind. Returns whether the client waits
// for "100 Continue" before it sends the body.
bool pointAtUpstream(http::request<http::buffer_body>& msg, const std::string& path, const Url& up) {
  bool expectContinue = EqualFold(TrimSpace(sv(msg[http::field::expect])), "100-continue");
  removeHopByHop(msg.base());
  msg.erase(http::field::expect);
  msg.target(path);
  msg.set(http::field::host, up.host);
  if (auto d = msg.find("Destination"); d != msg.end()) {
    msg.set("Destination", repointDestination(sv(d->value()), up));
  }
  msg.version(11);
  msg.keep_alive(true);
  return expectContinue;
}

// How sending a request to the server ended.
enum class SendEnd {
  kSent,
  kHeaderFailed,  // nothing of the body went out: a kept connection may have been dead
  kBodyFailed,
  kClientGone,
};
struct Sent {
  SendEnd end = SendEnd::kSent;
  boost::system::error_code ec;
};

// Sends the request's header to the server, then its body as the client sends it. A client
// that expects "100 Continue" is told to go on once the header is out.
asio::awaitable<Sent> sendRequest(UpConn& c, beast::tcp_stream& ds, beast::flat_buffer& dbuf, RequestParser& req,
                                  bool expectContinue, Chunks& chunks) {
  // The serialiser gets a header of its own: the parser keeps filling the message's body
  // buffer while the previous piece is being written.
  http::request<http::buffer_body> upMsg(req.get().base());
  http::request_serializer<http::buffer_body> sr(upMsg);
  auto [hec, hn] = co_await http::async_write_header(*c.stream, sr, kTuple);
  if (hec) co_return Sent{SendEnd::kHeaderFailed, hec};
  if (expectContinue && !req.is_done()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [cec, cn] = co_await asio::async_write(ds, asio::buffer(kContinue), kTuple);
    if (cec) co_return Sent{SendEnd::kClientGone, cec};
  }
  auto sent = co_await relayBody(ds, dbuf, req, *c.stream, sr, upMsg, chunks);
  if (sent.end == RelayEnd::kReadFailed) co_return Sent{SendEnd::kClientGone, sent.ec};
  if (sent.end == RelayEnd::kWriteFailed) co_return Sent{SendEnd::kBodyFailed, sent.ec};
  co_return Sent{};
}

// Reads the header of the server's final answer into a fresh parser in `res`.
asio::awaitable<boost::system::error_code> readResponseHead(UpConn& c, std::optional<ResponseParser>& res,
                                                            bool isHead) {
  for (;;) {
    res.emplace();
    res->body_limit(std::numeric_limits<uint64_t>::max());
    res->header_limit(kHeaderLimit);
    if (isHead) res->skip(true);
    auto [ec, n] = co_await http::async_read_header(*c.stream, c.buf, *res, kTuple);
    // Interim answers (100 Continue and the like) are the upstream hop's own business.
    const int status = res->get().result_int();
    if (ec || status < 100 || status >= 200) co_return ec;
  }
}

}  // namespace

struct Bridge::Impl {
  Impl(LogFunc logf, Clock& clock) : upstream(std::move(logf), clock) {}

  std::string target;
  Url up;
  std::string hostname;    // for DNS and the certificate check
  std::string portText;    // the upstream's port, "443" when none was given
  std::string dialTarget;  // host:port as it appears in error texts
  std::shared_ptr<asio::ssl::context> transport;
  upstreamErr upstream;
  int port = 0;

  // One event loop per thread, each connection kept on one of them: a relay step then never
  // hops between threads, which costs more than the copying itself.
  struct Worker {
    asio::io_context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    ConnPool pool;  // upstream connections registered with this loop
  };
  std::vector<std::unique_ptr<Worker>> workers;
  size_t nextWorker = 0;
  std::optional<tcp::acceptor> ln;
  std::vector<std::jthread> threads;
  std::mutex closeMu;
  bool closed = false;

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(tcp::socket sock, Worker* w);
  asio::awaitable<bool> forward(Worker* w, beast::tcp_stream& ds, beast::flat_buffer& dbuf, RequestParser& req,
                                Chunks& chunks);
  // A server connection for the next request: a kept one that is still open, else a new one.
  struct Checkout {
    std::unique_ptr<UpConn> conn;
    bool reused = false;
  };
  asio::awaitable<Result<Checkout>> checkout(Worker* w);
  asio::awaitable<bool> relayResponse(Worker* w, beast::tcp_stream& ds, std::unique_ptr<UpConn> conn,
                                      ResponseParser& res, bool isHead, bool keepAlive, Chunks& chunks);
  asio::awaitable<Result<std::unique_ptr<UpConn>>> dial();
  asio::awaitable<bool> reply(beast::tcp_stream& ds, http::status status, std::string body, bool keepAlive);
  Error failure(std::string_view op, const boost::system::error_code& ec) const {
    return Errorf("{} {}: {}", op, dialTarget, ec.message());
  }
};

asio::awaitable<void> Bridge::Impl::acceptLoop() {
  for (;;) {
    Worker* w = workers[nextWorker++ % workers.size()].get();
    auto [ec, sock] = co_await ln->async_accept(w->ioc.get_executor(), kTuple);
    if (ec == asio::error::operation_aborted || !ln->is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment rather than spin.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(w->ioc.get_executor(), serve(std::move(sock), w), asio::detached);
  }
}

asio::awaitable<void> Bridge::Impl::serve(tcp::socket sock, Worker* w) {
  try {
    beast::tcp_stream ds(std::move(sock));
    beast::flat_buffer dbuf;
    Chunks chunks;
    for (;;) {
      if (dbuf.size() == 0) {
        ds.expires_after(kClientIdle);
        auto [ec, n] = co_await ds.async_read_some(dbuf.prepare(16 * 1024), kTuple);
        if (ec) co_return;
        dbuf.commit(n);
      }
      RequestParser req;
      req.body_limit(std::numeric_limits<uint64_t>::max());
      req.header_limit(kHeaderLimit);
      ds.expires_after(kHeaderTimeout);
      auto [ec, hn] = co_await http::async_read_header(ds, dbuf, req, kTuple);
      ds.expires_never();
      if (ec) {
        if (ec != beast::error::timeout && ec != http::error::end_of_stream && ec != asio::error::eof) {
          co_await reply(ds, http::status::bad_request, "tlsbridge: bad request: " + ec.message(), false);
        }
        co_return;
      }
      if (!co_await forward(w, ds, dbuf, req, chunks)) {
        boost::system::error_code ignored;
        ds.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  } catch (const std::exception&) {
    // A connection that breaks in an unforeseen way ends alone; the bridge goes on.
  }
}

asio::awaitable<bool> Bridge::Impl::reply(beast::tcp_stream& ds, http::status status, std::string body,
                                          bool keepAlive) {
  http::response<http::string_body> res(status, 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.body() += "\n";
  res.keep_alive(keepAlive);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(ds, res, kTuple);
  co_return !ec && keepAlive;
}

asio::awaitable<Result<std::unique_ptr<UpConn>>> Bridge::Impl::dial() {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(hostname, portText, kTuple);
  if (rec) co_return Error(kDialFailed, fmt::format("dial tcp {}: lookup {}: {}", dialTarget, hostname, rec.message()));
  auto dialFailed = [&](const boost::system::error_code& ec) {
    return Error(kDialFailed, failure("dial tcp", ec).text());
  };

  auto conn = std::make_unique<UpConn>();
  conn->stream = std::make_unique<SslStream>(ex, *transport);
  auto& sock = conn->stream->next_layer();
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(ex, kDialTimeout);
  // The first to finish cancels the other; a deadline reached reads as Beast's time-out.
  auto connected = co_await (asio::async_connect(sock, endpoints, kTuple) || deadline.async_wait(kTuple));
  auto cec = connected.index() == 0 ? std::get<0>(std::get<0>(connected)) : beast::error::timeout;
  if (cec) co_return dialFailed(cec);
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  (void)SetKeepAlive(static_cast<uintptr_t>(sock.native_handle()), kKeepAlive);
  // Non-blocking for good: the relay drains the records that have already arrived with plain
  // reads that must never wait, and the pool's liveness probe peeks the same way.
  boost::system::error_code nbec;
  sock.non_blocking(true, nbec);
  if (nbec) co_return dialFailed(nbec);

  if (auto r = ExpectServerName(conn->stream->native_handle(), hostname); !r) {
    co_return std::move(r.error()).wrap("tls handshake with " + dialTarget);
  }
  deadline.expires_after(kHandshakeTimeout);
  auto shaken =
      co_await (conn->stream->async_handshake(asio::ssl::stream_base::client, kTuple) || deadline.async_wait(kTuple));
  auto hec = shaken.index() == 0 ? std::get<0>(std::get<0>(shaken)) : beast::error::timeout;
  if (hec) {
    long verify = SSL_get_verify_result(conn->stream->native_handle());
    if (verify != X509_V_OK) {
      co_return Errorf("tls handshake with {}: certificate verify failed: {}", dialTarget,
                       X509_verify_cert_error_string(verify));
    }
    co_return failure("tls handshake with", hec);
  }
  co_return conn;
}

// Relays one request and its response. Returns whether the client connection can carry
// another request.
asio::awaitable<bool> Bridge::Impl::forward(Worker* w, beast::tcp_stream& ds, beast::flat_buffer& dbuf,
                                            RequestParser& req, Chunks& chunks) {
  auto& msg = req.get();
  const bool clientKeepAlive = msg.keep_alive();
  const bool isHead = msg.method() == http::verb::head;

  if (!IsBridgeHost(sv(msg[http::field::host]), port)) {
    co_return co_await reply(ds, http::status::forbidden,
                             fmt::format("tlsbridge: host {} is not this bridge", Quote(sv(msg[http::field::host]))),
                             false);
  }
  auto path = UpstreamTarget(sv(msg.target()), up);
  if (!path) {
    co_return co_await reply(ds, http::status::bad_request, "tlsbridge: " + path.error().message(), false);
  }
  const bool expectContinue = pointAtUpstream(msg, *path, up);

  // Answers 502 for a failure to reach the server; a request body not yet read ends the
  // client connection, since its rest cannot be skipped safely.
  auto upstreamFailed = [&](Error err) -> asio::awaitable<bool> {
    upstream.record(err);
    co_return co_await reply(ds, http::status::bad_gateway, "tlsbridge upstream error: " + err.message(),
                             clientKeepAlive && req.is_done());
  };

  // A request without a body may be sent again when a kept connection turns out dead; one
  // with a body is streamed once, so it only ever goes out on a connection just checked.
  const bool replayable = req.is_done();
  std::unique_ptr<UpConn> conn;
  std::optional<ResponseParser> res;
  for (int attempt = 0;; ++attempt) {
    conn.reset();
    auto c = co_await checkout(w);
    if (!c) co_return co_await upstreamFailed(std::move(c.error()));
    conn = std::move(c->conn);
    const bool mayRetry = c->reused && replayable && attempt == 0;

    auto sent = co_await sendRequest(*conn, ds, dbuf, req, expectContinue, chunks);
    if (sent.end == SendEnd::kHeaderFailed && mayRetry) continue;
    if (sent.end == SendEnd::kClientGone) co_return false;  // nothing to tell anyone
    if (sent.end != SendEnd::kSent) co_return co_await upstreamFailed(failure("write request to", sent.ec));

    auto rec = co_await readResponseHead(*conn, res, isHead);
    if (rec && mayRetry) continue;
    if (rec) co_return co_await upstreamFailed(failure("read response from", rec));
    break;
  }
  upstream.answered();
  co_return co_await relayResponse(w, ds, std::move(conn), *res, isHead, clientKeepAlive && req.is_done(), chunks);
}

asio::awaitable<Result<Bridge::Impl::Checkout>> Bridge::Impl::checkout(Worker* w) {
  while (auto c = w->pool.Get()) {
    if (stillOpen(*c)) co_return Checkout{std::move(c), true};
  }
  auto d = co_await dial();
  if (!d) co_return std::move(d.error());
  co_return Checkout{std::move(*d), false};
}

// Sends the server's answer, whose header `res` has read, on to the client and keeps the
// server connection for the next request when it can carry one. Returns whether the client
// connection can carry another request; `keepAlive` says whether it could so far.
asio::awaitable<bool> Bridge::Impl::relayResponse(Worker* w, beast::tcp_stream& ds, std::unique_ptr<UpConn> conn,
                                                  ResponseParser& res, bool isHead, bool keepAlive, Chunks& chunks) {
  auto& out = res.get();
  const bool upstreamKeepAlive = out.keep_alive();
  const int status = out.result_int();
  const bool noBody = isHead || status == 204 || status == 304;
  const bool readToClose = !noBody && !out.has_content_length() && !out.chunked();
  removeHopByHop(out.base());
  out.version(11);
  if (readToClose) out.chunked(true);  // the server ends the body by closing; the client needs a frame
  out.keep_alive(keepAlive);

  http::response<http::buffer_body> downMsg(out.base());
  http::response_serializer<http::buffer_body> rs(downMsg);
  auto [whec, whn] = co_await http::async_write_header(ds, rs, kTuple);
  if (whec) co_return false;
  // A body of known length goes byte for byte; a chunked one, or one ended by the server
  // closing, is re-framed by the parser and the serialiser.
  boost::optional<uint64_t> sized;
  if (!noBody && !out.chunked()) sized = res.content_length();
  if (!noBody) {
    auto got = sized ? co_await relaySized(*conn, *sized, ds, chunks)
                     : co_await relayBody(*conn->stream, conn->buf, res, ds, rs, downMsg, chunks);
    if (got.end == RelayEnd::kReadFailed) {
      // Too late for a 502: the status line is out. Record it and cut the client off so
      // that it sees a short body rather than a complete one.
      upstream.record(failure("read response body from", got.ec));
      co_return false;
    }
    if (got.end == RelayEnd::kWriteFailed) co_return false;
  }
  if (upstreamKeepAlive && (sized || res.is_done()) && !readToClose) w->pool.Put(std::move(conn));
  co_return keepAlive;
}

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() {
  (void)Close();
}

Result<> Bridge::Close() {
  std::lock_guard lock(impl_->closeMu);
  if (impl_->closed) return Ok();
  impl_->closed = true;
  for (auto& w : impl_->workers) w->pool.CloseAll();
  for (auto& w : impl_->workers) {
    w->work.reset();
    w->ioc.stop();
  }
  impl_->threads.clear();  // joins
  boost::system::error_code ec;
  impl_->ln->close(ec);
  impl_->ln.reset();
  // Destroying the loops destroys every suspended connection, closing its sockets.
  impl_->workers.clear();
  if (ec) return Errorf("tlsbridge: close: {}", ec.message());
  return Ok();
}

std::string Bridge::LocalURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}
int Bridge::Port() const {
  return impl_->port;
}
const std::string& Bridge::Upstream() const {
  return impl_->target;
}
UpstreamFailure Bridge::LastUpstreamError() const {
  return impl_->upstream.Last();
}

Result<std::unique_ptr<Bridge>> StartWithClientCert(std::string_view upstream, std::string_view caPEM, int port,
                                                    std::string_view clientCertPEM, std::string_view clientKeyPEM,
                                                    Hooks hooks) {
  auto u = ParseUrl(upstream);
  if (!u) return std::move(u.error()).wrap(fmt::format("tlsbridge: parse upstream {}", Quote(upstream)));
  if (u->scheme != "https") return Errorf("tlsbridge: upstream must be https, got {}", Quote(u->scheme));
  if (u->host.empty()) return Errorf("tlsbridge: upstream {} has no host", Quote(upstream));
  auto tls = NewClientContext(caPEM, clientCertPEM, clientKeyPEM);
  if (!tls) return std::move(tls.error());
  if (port < 0 || port > 65535) return Errorf("tlsbridge: listen: port {} out of range", port);

  auto impl = std::make_unique<Bridge::Impl>(std::move(hooks.logf), hooks.clock ? *hooks.clock : SystemClock());
  impl->target = std::string(upstream);
  impl->up = *u;
  impl->hostname = u->Hostname();
  impl->portText = u->PortText().empty() ? "443" : u->PortText();
  impl->dialTarget = impl->hostname.find(':') != std::string::npos ? "[" + impl->hostname + "]:" + impl->portText
                                                                   : impl->hostname + ":" + impl->portText;
  impl->transport = std::move(*tls);
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  for (unsigned i = 0; i < n; ++i) impl->workers.push_back(std::make_unique<Bridge::Impl::Worker>());

  boost::system::error_code ec;
  tcp::acceptor ln(impl->workers[0]->ioc);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  ln.open(ep.protocol(), ec);
  if (!ec && ListenReusesAddress()) ln.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) ln.bind(ep, ec);
  if (!ec) ln.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("tlsbridge: listen: {}", ec.message());
  impl->port = ln.local_endpoint().port();
  impl->ln.emplace(std::move(ln));

  Bridge::Impl* self = impl.get();
  for (auto& w : impl->workers) w->work.emplace(w->ioc.get_executor());
  asio::co_spawn(impl->workers[0]->ioc.get_executor(), self->acceptLoop(), asio::detached);
  for (auto& wp : impl->workers) {
    impl->threads.emplace_back([w = wp.get()] {
      for (;;) {
        try {
          w->ioc.run();
          return;
        } catch (const std::exception&) {
          // A handler that throws takes only its own connection down.
        }
      }
    });
  }
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

}  // namespace fh::tlsbridge
