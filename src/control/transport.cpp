/*
 * Makes one HTTPS request, or just a TLS handshake, as a blocking call around coroutine code.
 * RoundTrip and CheckHandshake parse the address with ParseBase, build an Exchange on the stack
 * and give its run method a coroutine that begins with connect: lookup, TCP connect, handshake.
 * run drives a private io_context on the calling thread, while a timer and the context's cancel
 * callback can close the socket underneath the coroutine and leave a flag behind. failure then
 * uses those flags to choose the error the caller sees. The Tls passed in comes from PinnedTls or
 * UnverifiedTls and tells connect whether to check the server's name.
 */
#include "control/transport.h"

#include <cstring>
#include <limits>
#include <mutex>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/netaddr.h"
#include "base/time.h"
#include "tlsbridge/tls_context.h"

namespace fh::control::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct Tls {
  std::shared_ptr<ssl::context> ctx;
  bool verify = true;
};

namespace {

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so that every step can add its own wording.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kRequestLimit = std::chrono::seconds(30);

// The default port is left out and an IPv6 host gets its brackets back: "::1" with port 443
// becomes "[::1]".
std::string hostForHeader(const Target& t) {
  if (t.port != "443") return JoinHostPort(t.host, t.port);
  return t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
}

// The reason a handshake failed: the verification result when there is one, else OpenSSL's.
std::string handshakeError(SSL* ssl, const boost::system::error_code& ec) {
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK)
    return fmt::format("tls handshake: certificate verify failed: {}", X509_verify_cert_error_string(v));
  return "tls handshake: " + ec.message();
}

// One request's sockets and the watchdog that closes them when the time is up or the caller
// cancels. Everything runs on the calling thread's io_context.
struct Exchange {
  // Declared first because the resolver, stream and timer are built on it and must be destroyed
  // before it.
  asio::io_context ioc;
  tcp::resolver resolver{ioc};
  ssl::stream<beast::tcp_stream> stream;
  asio::steady_timer timer{ioc};
  bool timedOut = false;
  bool canceled = false;
  // Kept only so that failure can name the limit in its message.
  Duration limit{};

  explicit Exchange(ssl::context& ctx) : stream(ioc, ctx) {}

  // Makes the pending lookup or socket operation complete with an error, which resumes the
  // coroutine and lets it finish through failure.
  void stop() {
    resolver.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  }

  // Runs `body` to its end, bounded by the request limit and the context.
  template <class F>
  void run(const Context& ctx, Duration within, F body) {
    limit = within;
    auto deadline = std::chrono::steady_clock::now() + within;
    // The earlier end wins: with a limit of 30 s and 5 s left in the context, the timer fires
    // after 5 s.
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    timer.expires_at(deadline);
    timer.async_wait([this](beast::error_code ec) {
      // A cancelled timer also calls this handler, with an error set; only a real expiry may count
      // as a timeout.
      if (!ec) {
        timedOut = true;
        stop();
      }
    });
    CancelCallback cb = ctx.OnCancel([this] {
      // Posted rather than done in place, because the cancel may come from another thread and the
      // flags and socket belong to the one running ioc.
      asio::post(ioc, [this] {
        canceled = true;
        stop();
      });
    });
    // Cancelling the timer once the body ends removes the last pending work; otherwise ioc.run
    // would sit until the deadline even after a quick answer.
    asio::co_spawn(ioc, body(), [this](std::exception_ptr) { timer.cancel(); });
    ioc.run();
  }

  // Why an operation failed: the end of time or of the context take precedence over the
  // socket error they caused.
  Error failure(const Context& ctx, std::string what) const {
    if (canceled) return ctx.Err() ? Error(kCanceled) : ctx.Err().error();
    if (timedOut) {
      // The timer also stands for the context's deadline, so a context that is done reports its
      // own error and the limit is named only when the limit itself ran out.
      if (ctx.Done()) return ctx.Err().error();
      return Errorf("{}: timed out after {}", what, FormatDuration(limit));
    }
    return Error(std::move(what));
  }

  asio::awaitable<Result<>> connect(const Target& t, const Tls& tls, const std::string& serverName) {
    auto [rerr, endpoints] = co_await resolver.async_resolve(t.host, t.port, kTuple);
    if (rerr) co_return Errorf("lookup {}: {}", t.host, rerr.message());
    auto [cerr, ep] = co_await asio::async_connect(beast::get_lowest_layer(stream).socket(), endpoints, kTuple);
    if (cerr) co_return Errorf("connect {}:{}: {}", t.host, t.port, cerr.message());
    SSL* native = stream.native_handle();
    if (tls.verify) {
      if (auto r = tlsbridge::ExpectServerName(native, serverName); !r) co_return r;
    } else {
      boost::system::error_code ec;
      asio::ip::make_address(serverName, ec);
      // Server name indication carries DNS names only, so it is set just when serverName does not
      // parse as an IP address.
      if (ec) SSL_set_tlsext_host_name(native, serverName.c_str());
    }
    auto [herr] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
    if (herr) co_return Error(handshakeError(native, herr));
    co_return Ok();
  }
};

}  // namespace

Result<Target> ParseBase(const std::string& baseURL) {
  constexpr std::string_view kScheme = "https://";
  if (baseURL.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), baseURL.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    return Errorf("control plane address {:?} does not start with https://", baseURL);
  }
  std::string_view rest = std::string_view(baseURL).substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Target t;
  if (slash != std::string_view::npos) {
    t.prefix = std::string(rest.substr(slash));
    while (!t.prefix.empty() && t.prefix.back() == '/') t.prefix.pop_back();
  }
  if (authority.find('@') != std::string_view::npos)
    return Errorf("control plane address {:?} must not carry a user name", baseURL);
  auto hp = SplitAuthority(authority);
  if (!hp) return hp.error().wrap(fmt::format("control plane address {:?}", baseURL));
  t.host = std::move(hp->Host);
  t.port = std::move(hp->Port);
  if (t.host.empty()) return Errorf("control plane address {:?} has no host", baseURL);
  if (t.port.empty()) t.port = "443";
  long long port = 0;
  for (char c : t.port) {
    // Testing the value before adding a digit keeps a long digit string from overflowing:
    // "9999999" stops at the sixth digit, when port is 99999.
    if (c < '0' || c > '9' || port > 65535) return Errorf("control plane address {:?} has a bad port", baseURL);
    port = port * 10 + (c - '0');
  }
  // Catches what the loop lets through: 0, and five-digit values such as 70000, whose last digit
  // is added after the final test.
  if (port < 1 || port > 65535) return Errorf("control plane address {:?} has a bad port", baseURL);
  return t;
}

Result<std::shared_ptr<const Tls>> PinnedTls(std::string_view caPEM, std::string_view certPEM,
                                             std::string_view keyPEM) {
  auto ctx = tlsbridge::PinnedClientContext(caPEM, certPEM, keyPEM);
  if (!ctx) {
    // Translated so that callers can test for this namespace's sentinel without knowing
    // tlsbridge's.
    if (ctx.error().is(tlsbridge::kNoCACertificates)) return Error(kNoCACertificate);
    return ctx.error();
  }
  auto tls = std::make_shared<Tls>();
  tls->ctx = std::move(*ctx);
  return std::shared_ptr<const Tls>(std::move(tls));
}

std::shared_ptr<const Tls> UnverifiedTls() {
  auto tls = std::make_shared<Tls>();
  tls->ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls->ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_verify(tls->ctx->native_handle(), SSL_VERIFY_NONE, nullptr);
  // Has to go with SSL_VERIFY_NONE: it makes connect skip ExpectServerName.
  tls->verify = false;
  return tls;
}

Result<Answer> RoundTrip(const Context& ctx, const Tls& tls, const std::string& baseURL, std::string_view method,
                         const std::string& path, const std::string& body, size_t bodyLimit) {
  auto target = ParseBase(baseURL);
  if (!target) return target.error();
  if (auto e = ctx.Err(); !e) return e.error();
  const Target t = *target;

  http::request<http::string_body> req{http::string_to_verb(method), t.prefix + path, 11};
  req.set(http::field::host, hostForHeader(t));
  req.set(http::field::user_agent, "Fernhollow");
  req.set(http::field::connection, "close");
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  // Derives Content-Length from the body, so it must follow the body's assignment.
  req.prepare_payload();

  Exchange x(*tls.ctx);
  // Stands if the coroutine ends by an exception, which run's completion handler drops.
  Result<Answer> out = Errorf("request not made");
  x.run(ctx, kRequestLimit, [&]() -> asio::awaitable<void> {
    auto c = co_await x.connect(t, tls, t.host);
    if (!c) {
      out = x.failure(ctx, c.error().message());
      co_return;
    }
    auto [werr, written] = co_await http::async_write(x.stream, req, kTuple);
    if (werr) {
      out = x.failure(ctx, "send request: " + werr.message());
      co_return;
    }
    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    // The loop below enforces bodyLimit by stopping early; Beast's own limit would turn a large
    // answer into an error.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto [herr, hn] = co_await http::async_read_header(x.stream, buf, parser, kTuple);
    if (herr) {
      out = x.failure(ctx, "read response: " + herr.message());
      co_return;
    }
    Answer a;
    const auto& head = parser.get();
    a.status = static_cast<int>(head.result_int());
    std::string reason(head.reason());
    // A server may send no reason phrase; the standard one for the status then fills in, giving
    // "404 Not Found".
    if (reason.empty()) reason = std::string(http::obsolete_reason(head.result()));
    a.statusLine = fmt::format("{} {}", a.status, reason);
    char chunk[16384];
    while (!parser.is_done() && a.body.size() < bodyLimit) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      auto [rerr, rn] = co_await http::async_read(x.stream, buf, parser, kTuple);
      // need_buffer only says that chunk is full with more body to come, so the loop goes on.
      if (rerr && rerr != http::error::need_buffer) {
        out = x.failure(ctx, "read response body: " + rerr.message());
        co_return;
      }
      // The parser leaves the unused space in size; the difference is what it wrote.
      a.body.append(chunk, sizeof chunk - parser.get().body().size);
    }
    // Reads come in chunks, so the last can overshoot: with a limit of 20000, two full chunks give
    // 32768 bytes and are cut back.
    if (a.body.size() > bodyLimit) a.body.resize(bodyLimit);
    out = std::move(a);
  });
  return out;
}

Result<> CheckHandshake(const Context& ctx, const Tls& tls, const std::string& address, const std::string& serverName,
                        Duration connectTimeout) {
  // The scheme is added only to reuse ParseBase. The connection goes to address while the
  // certificate is checked against serverName, so the two may differ.
  auto target = ParseBase("https://" + address);
  if (!target) return target.error();
  Exchange x(*tls.ctx);
  Result<> out = Errorf("handshake not made");
  x.run(ctx, connectTimeout, [&]() -> asio::awaitable<void> {
    auto c = co_await x.connect(*target, tls, serverName);
    out = c ? Ok() : Result<>(x.failure(ctx, c.error().message()));
  });
  return out;
}

}  // namespace fh::control::detail
