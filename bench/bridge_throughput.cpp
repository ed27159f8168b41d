// Throughput of a 512 MiB PUT and GET through the TLS bridge, divided by the same transfers
// made straight over TLS to the same WebDAV server. Prints MiB/s and the ratios (goal >= 0.90).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include "bench/stats.h"
#include "tlsbridge/bridge.h"
#include "tlsbridge/testdata/pki.h"
#include "tlsbridge/testdata/rclone.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace fh::tlsbridge;

namespace {

// Must stay a whole multiple of kPiece: put() sends only full pieces while promising exactly kSize
// in Content-Length. Here 512 MiB / 1 MiB gives 512 pieces.
constexpr uint64_t kSize = 512ull * 1024 * 1024;
constexpr size_t kPiece = 1024 * 1024;

// Built once on the first call and then shared, so repeated pieces cost no generation time. The
// fixed seed gives the same bytes in each run and on both paths.
const std::string& pattern() {
  static const std::string kP = [] {
    std::string s(kPiece, '\0');
    std::mt19937_64 rng(7);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }();
  return kP;
}

// PUTs kSize bytes to `target` on `stream`, piece by piece, and reads the answer.
template <class Stream>
int put(Stream& stream, const std::string& host, const std::string& target) {
  http::request<http::buffer_body> req(http::verb::put, target, 11);
  req.set(http::field::host, host);
  req.content_length(kSize);
  http::request_serializer<http::buffer_body> sr(req);
  // Sends the header alone; the body pointer is still unset here and is supplied piece by piece in
  // the loop.
  http::write_header(stream, sr);
  for (uint64_t sent = 0; sent < kSize; sent += kPiece) {
    // buffer_body holds a non-const pointer because it serves reading too; the serializer only
    // reads from it, so the shared pattern is not changed.
    req.body().data = const_cast<char*>(pattern().data());
    req.body().size = kPiece;
    // False only for the last piece: at sent = 511 MiB, 511 + 1 < 512 fails, which tells the
    // serializer that the body ends there.
    req.body().more = sent + kPiece < kSize;
    boost::system::error_code ec;
    http::write(stream, sr, ec);
    // need_buffer is the normal result after a piece that has more to follow: the serializer has
    // used it up and wants the next one. Other errors end the transfer.
    if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
  }
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  return res.result_int();
}

// GETs `target` on `stream` and throws the body away; returns the byte count.
template <class Stream>
uint64_t get(Stream& stream, const std::string& host, const std::string& target) {
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, host);
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  // Beast's default limit for a response body is far below 512 MiB and would make the read fail.
  p.body_limit(std::numeric_limits<uint64_t>::max());
  http::read_header(stream, buf, p);
  static std::string sink(kPiece, '\0');
  uint64_t got = 0;
  while (!p.is_done()) {
    // The parser moves data and size forward as it fills the buffer, so both are reset before each
    // read; the previous contents are overwritten.
    p.get().body().data = sink.data();
    p.get().body().size = sink.size();
    boost::system::error_code ec;
    http::read(stream, buf, p, ec);
    if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
    // size now holds the space left over, so the difference is what arrived. With 1048576 offered
    // and 748576 left, 300000 bytes are added.
    got += sink.size() - p.get().body().size;
  }
  return got;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Figures {
  double put = 0;  // MiB/s
  double get = 0;
};

// Runs the PUT and then the GET of the same target on one connection, so the GET depends on the
// file the PUT has just stored. The caller connects first, which keeps connection set-up out of
// both timings. A status outside 2xx or a wrong byte count throws, so no figure comes from a
// failed transfer.
template <class Stream>
Figures transfer(Stream& stream, const std::string& host, const std::string& target) {
  Figures f;
  auto t0 = std::chrono::steady_clock::now();
  if (int s = put(stream, host, target); s / 100 != 2) throw std::runtime_error("PUT answered " + std::to_string(s));
  // The time includes waiting for the server's answer, not just sending. 512 MiB in 0.5 s gives
  // 1024 MiB/s.
  f.put = kSize / 1048576.0 / seconds(t0);
  t0 = std::chrono::steady_clock::now();
  if (get(stream, host, target) != kSize) throw std::runtime_error("GET came back short");
  f.get = kSize / 1048576.0 / seconds(t0);
  return f;
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("fh-bridge-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "root" / "store");
  testdata::TestCA ca("bench CA");
  auto serverPair = ca.Server({"127.0.0.1"}, {});
  auto clientPair = ca.Client("bench machine");
  std::string whyNot;
  auto server = testdata::StartRclone(dir / "root", dir / "rclone", serverPair, ca.CertPEM(), whyNot);
  if (!server) {
    std::fprintf(stderr, "bridge_throughput: %s\n", whyNot.c_str());
    return 1;
  }
  std::string upstream = "https://127.0.0.1:" + std::to_string(server->Port()) + "/store/";
  auto bridge = StartWithClientCert(upstream, ca.CertPEM(), 0, clientPair.certPEM, clientPair.keyPEM);
  if (!bridge) {
    std::fprintf(stderr, "bridge_throughput: %s\n", bridge.error().message().c_str());
    return 1;
  }

  // Never run: the socket calls here are all synchronous and need it only for construction.
  asio::io_context ioc;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.add_certificate_authority(asio::buffer(ca.CertPEM()));
  // The same client certificate and key that the bridge was given, so the direct path presents the
  // same identity to the server.
  tls.use_certificate_chain(asio::buffer(clientPair.certPEM));
  tls.use_private_key(asio::buffer(clientPair.keyPEM), asio::ssl::context::pem);
  tls.set_verify_mode(asio::ssl::verify_peer);

  // Speaks plain TCP to the bridge, on a new connection per call that closes when the socket goes
  // out of scope. Its file name differs from the direct one, so the two paths do not overwrite
  // each other's upload.
  auto viaBridge = [&] {
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>((*bridge)->Port())));
    s.set_option(tcp::no_delay(true));
    return transfer(s, "127.0.0.1:" + std::to_string((*bridge)->Port()), "/bench-bridge");
  };
  auto direct = [&] {
    asio::ssl::stream<tcp::socket> s(ioc, tls);
    s.next_layer().connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(server->Port())));
    s.next_layer().set_option(tcp::no_delay(true));
    // Done before transfer() starts its clock, so the handshake is not counted against the direct
    // path.
    s.handshake(asio::ssl::stream_base::client);
    return transfer(s, "127.0.0.1:" + std::to_string(server->Port()), "/store/bench-direct");
  };

  // Both paths run in every round, the one going first alternating, and each keeps its best
  // round, so that a page cache warming up or a busy moment on the machine favours neither.
  // Both use the same client code with the same piece and buffer sizes; only the stream differs.
  constexpr int kRounds = 5;
  Figures bestBridge, bestDirect;
  std::vector<double> putRatios, getRatios;  // each round's bridge over its own direct transfer
  int rc = 0;
  try {
    for (int i = 0; i < kRounds; ++i) {
      Figures d, b;
      if (i % 2 == 0) {
        d = direct();
        b = viaBridge();
      } else {
        b = viaBridge();
        d = direct();
      }
      std::printf("round %d: direct PUT %.0f MiB/s GET %.0f MiB/s | bridge PUT %.0f MiB/s GET %.0f MiB/s\n", i + 1,
                  d.put, d.get, b.put, b.get);
      // Pairs the two transfers of one round: 930 MiB/s over 1000 MiB/s gives 0.93, and a value
      // above 1 means the bridge was faster.
      putRatios.push_back(b.put / d.put);
      getRatios.push_back(b.get / d.get);
      // Each maximum is kept separately, so the best PUT and best GET may come from different
      // rounds, as may the bridge's and the direct path's.
      bestDirect.put = std::max(bestDirect.put, d.put);
      bestDirect.get = std::max(bestDirect.get, d.get);
      bestBridge.put = std::max(bestBridge.put, b.put);
      bestBridge.get = std::max(bestBridge.get, b.get);
    }
    // The goal is only printed; a ratio below it does not change the exit code.
    std::printf(
        "512 MiB PUT: bridge %.0f MiB/s, direct %.0f MiB/s, ratio %.2f, median of the rounds' ratios %.2f "
        "(goal >= 0.90)\n",
        bestBridge.put, bestDirect.put, bestBridge.put / bestDirect.put, fh::bench::median(putRatios));
    std::printf(
        "512 MiB GET: bridge %.0f MiB/s, direct %.0f MiB/s, ratio %.2f, median of the rounds' ratios %.2f "
        "(goal >= 0.90)\n",
        bestBridge.get, bestDirect.get, bestBridge.get / bestDirect.get, fh::bench::median(getRatios));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bridge_throughput: %s\n", e.what());
    // A failed transfer skips the remaining rounds and the summary, but the clean-up below still
    // runs.
    rc = 1;
  }
  (void)(*bridge)->Close();
  // Stopped before the directory is removed, because the server's root lies inside it.
  server->Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
