// The console API client of the tray: one short HTTP/1.1 exchange per request, bounded in time.
#include <algorithm>
#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/netaddr.h"
#include "tray/tray.h"

namespace fh::tray {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Splits "127.0.0.1:8080" or "[::1]:8080" into host and port.
Result<std::pair<std::string, std::string>> splitAddr(std::string_view addr) {
  // Both parts are needed for resolving, so an address without a port is refused here, before any
  // network step.
  auto hp = SplitHostPort(addr);
  if (!hp || hp->Port.empty()) return Errorf("bad console address {:?}", addr);
  return std::pair{std::move(hp->Host), std::move(hp->Port)};
}

// The status as it travels. The finish time is read as text: the console writes an unset time
// as the year-1 zero time, which lies outside the nanosecond range of a Time.
struct WireStatus {
  sourceStatus s;
  std::string finishedAt;
};
// Maps JSON keys to members for the visitor `v`. The finish time goes to the text member beside
// `s`, and statuses() converts it afterwards.
template <class V>
void JsonFields(V& v, WireStatus& r) {
  v("id", r.s.ID);
  v("name", r.s.Name);
  v("cron", r.s.Cron);
  v("hasRun", r.s.HasRun);
  v("state", r.s.State);
  v("finishedAt", r.finishedAt);
  v("error", r.s.Error);
  v("progress", r.s.Progress);
}

struct StatusesReply {
  std::vector<WireStatus> sources;
};
template <class V>
void JsonFields(V& v, StatusesReply& r) {
  v("sources", r.sources);
}

}  // namespace

// Chains resolve, connect, write and read as nested callbacks and drives them from a loop on the
// calling thread. The exchange ends in one of three ways: a reply with whatever HTTP status came,
// a failed step named in the error, or the context's end or deadline. An HTTP error status is
// therefore still a successful Result, left to the caller to judge.
Result<client::Reply> client::exchange(const Context& parent, std::string_view method, std::string_view target,
                                       std::string_view body) const {
  // Caps the whole exchange at kRequestLimit, covering all four steps together and not each one
  // separately.
  auto ctx = parent.WithTimeout(kRequestLimit);
  auto hp = splitAddr(ep_.addr);
  if (!hp) return hp.error();

  // Declared before the resolver and the stream, which refer to it, so that it is destroyed after
  // them.
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buf;
  // The 11 is Beast's notation for HTTP/1.1.
  http::request<http::string_body> req(http::string_to_verb(method), std::string(target), 11);
  req.set(http::field::host, ep_.addr);
  req.set("X-Fernhollow-Token", ep_.token);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::string(body);
  }
  // Derives the length header from the body, so it has to come after the body is set.
  req.prepare_payload();
  http::response_parser<http::string_body> parser;
  // 16 << 20 is 16,777,216 bytes; a larger reply makes the read step fail.
  parser.body_limit(16 << 20);

  // Every step runs on this thread inside ioc.run_until; the context's end closes the socket,
  // which makes the pending step finish with an error.
  boost::system::error_code failure;
  const char* failedStep = nullptr;
  bool done = false;
  // Also sets `done`, so that a failed step ends the loop below just as a full reply does;
  // `failedStep` tells the two apart.
  auto fail = [&](const char* step, boost::system::error_code ec) {
    failedStep = step;
    failure = ec;
    done = true;
  };
  resolver.async_resolve(hp->first, hp->second, [&](boost::system::error_code ec, tcp::resolver::results_type rs) {
    if (ec) return fail("resolve", ec);
    stream.async_connect(rs, [&](boost::system::error_code ec, const tcp::endpoint&) {
      if (ec) return fail("connect", ec);
      http::async_write(stream, req, [&](boost::system::error_code ec, size_t) {
        if (ec) return fail("send", ec);
        http::async_read(stream, buf, parser, [&](boost::system::error_code ec, size_t) {
          if (ec) return fail("read reply", ec);
          done = true;
        });
      });
    });
  });

  auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::now() + kRequestLimit);
  while (!done && !ctx.Done()) {
    // Slices of at most 100 ms let the loop notice a cancelled parent context soon, even while no
    // network event arrives.
    auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    ioc.run_until(slice);
    // run_until leaves the io_context stopped when it runs out of work, and a stopped one would
    // return at once from the next run.
    if (ioc.stopped()) ioc.restart();
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  if (!done) {
    beast::error_code ignored;
    stream.socket().close(ignored);
    resolver.cancel();
    auto err = ctx.Err();
    // A context without an error of its own means the loop left through the deadline check, so the
    // deadline error is supplied here; otherwise the context's reason is passed on.
    Error why = err ? Error(kDeadlineExceeded) : err.error();
    return why.wrap(fmt::format("{} {} to {}", method, target, ep_.addr));
  }
  if (failedStep) {
    return Error(failure.message(), std::error_code(failure.value(), std::system_category()))
        .wrap(fmt::format("{} {} to {}: {}", method, target, ep_.addr, failedStep));
  }
  return Reply{static_cast<int>(parser.get().result_int()), std::move(parser.get().body())};
}

Result<std::vector<sourceStatus>> client::statuses(const Context& ctx) const {
  auto r = exchange(ctx, "GET", "/api/status", "");
  if (!r) return r.error();
  if (r->status != 200) return Errorf("status: HTTP {}", r->status);
  auto decoded = json::Unmarshal<StatusesReply>(r->body);
  if (!decoded) return decoded.error().wrap("status");
  std::vector<sourceStatus> out;
  for (auto& w : decoded->sources) {
    // An empty or year-1 time leaves FinishedAt at its default. Any other text must parse, and one
    // bad time fails the whole list.
    if (!w.finishedAt.empty() && !w.finishedAt.starts_with("0001-")) {
      auto t = ParseRFC3339(w.finishedAt);
      if (!t) return t.error().wrap(fmt::format("status: finish time of {:?}", w.s.Name));
      w.s.FinishedAt = *t;
    }
    out.push_back(std::move(w.s));
  }
  return out;
}

// Returns the HTTP status as it came, so a refused run is a value for the caller to check; an
// error means that no complete reply arrived.
Result<int> client::run(const Context& ctx, const std::string& id) const {
  json::Value body = json::Value::object();
  body["id"] = id;
  auto r = exchange(ctx, "POST", "/api/run", json::Marshal(body));
  if (!r) return r.error();
  return r->status;
}

}  // namespace fh::tray
