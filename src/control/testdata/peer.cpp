#include "control/testdata/peer.h"

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

namespace fh::control::testdata {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string randomToken() {
  static std::atomic<uint64_t> counter{0};
  unsigned char raw[12];
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  uint64_t c = ++counter;
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  unsigned int len = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, &c, sizeof c);
  EVP_DigestUpdate(md, &now, sizeof now);
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  std::copy(digest, digest + sizeof raw, raw);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::string nowRFC3339() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Why a run report does not have the agreed form; empty when it has. Every key but
// filesSkipped is required, filesSkipped is left out when 0, and times are RFC 3339 with the
// fraction's trailing zeros dropped and the value's zone offset.
std::string checkRunSummary(const json& r) {
  if (!r.is_object()) return "not a JSON object";
  static const std::set<std::string> kStrings = {"runId",     "sourceName", "state",     "snapshotId",
                                                 "startedAt", "finishedAt", "errorClass"};
  static const std::set<std::string> kInts = {"bytesUploaded", "filesNew", "filesSkipped"};
  for (const auto& [k, v] : r.items()) {
    if (kStrings.contains(k)) {
      if (!v.is_string()) return k + " is not a string";
    } else if (kInts.contains(k)) {
      if (!v.is_number_integer()) return k + " is not an integer";
    } else {
      return "unknown key " + k;
    }
  }
  for (const auto& k : kStrings) {
    if (!r.contains(k)) return "missing " + k;
  }
  for (const char* k : {"bytesUploaded", "filesNew"}) {
    if (!r.contains(k)) return std::string("missing ") + k;
  }
  if (r.contains("filesSkipped") && r["filesSkipped"].get<int64_t>() == 0) return "filesSkipped 0 is not left out";
  static const std::set<std::string> kStates = {"QUEUED",    "PREPARING", "RUNNING",   "FINALIZING",
                                                "SUCCEEDED", "FAILED",    "RETRY_WAIT"};
  if (!kStates.contains(r["state"].get<std::string>())) return "state " + r["state"].get<std::string>();
  static const std::set<std::string> kClasses = {"",          "transient", "unreachable", "repository-missing",
                                                 "permanent", "capacity"};
  if (!kClasses.contains(r["errorClass"].get<std::string>())) return "errorClass " + r["errorClass"].get<std::string>();
  static const std::regex kTime(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d*[1-9])?(Z|[+-]\d{2}:\d{2}))");
  for (const char* k : {"startedAt", "finishedAt"}) {
    if (!std::regex_match(r[k].get<std::string>(), kTime)) return std::string(k) + " " + r[k].get<std::string>();
  }
  return "";
}

}  // namespace

struct Peer::Impl {
  Options opts;
  tlsbridge::testdata::TestCA ca;
  KeyPair server;
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::jthread thread;

  mutable std::mutex mu;
  std::set<std::string> tokens;  // not yet used
  std::vector<Received> log;
  std::vector<std::string> runs;
  std::vector<std::string> rejectedRuns;
  std::map<std::string, Canned> canned;  // "METHOD path"
  std::string serverVersion, latestVersion;
  json policies = json::object();
  json assignments = json::object();
  std::string defaultPolicy;
  json roles = json::object();
  std::string defaultRole;
  std::map<std::string, std::string> firstSeen, lastSeen;
  std::atomic<bool> stall{false};
  std::set<std::string> held;  // paths whose answers wait for Release

  explicit Impl(Options o) : opts(std::move(o)), ca(opts.caName), server(ca.Server(opts.ips, opts.dnsNames)) {
    tls.use_certificate_chain(asio::buffer(server.certPEM));
    tls.use_private_key(asio::buffer(server.keyPEM), ssl::context::pem);
    SSL_CTX* native = tls.native_handle();
    X509_STORE* store = X509_STORE_new();
    SSL_CTX_set_cert_store(native, store);
    tls.add_certificate_authority(asio::buffer(ca.CertPEM()));
    tls.set_verify_mode(ssl::verify_peer);  // a certificate is asked for, not required
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // The verification result is read per request; a missing certificate must not stop the
    // CA and enrolment requests.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    asio::co_spawn(ioc, accept(), asio::detached);
    thread = std::jthread([this] { ioc.run(); });
  }

  ~Impl() {
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(ioc, serve(std::move(sock)), asio::detached);
    }
  }

  // The common name of a client certificate that chains to the peer's CA; empty otherwise.
  static std::string verifiedCN(SSL* s) {
    X509* cert = SSL_get1_peer_certificate(s);
    if (!cert) return "";
    std::string cn;
    if (SSL_get_verify_result(s) == X509_V_OK) {
      char buf[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
      cn = buf;
    }
    X509_free(cert);
    return cn;
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    if (stall) {
      asio::steady_timer wait(ioc, std::chrono::seconds(60));
      co_await wait.async_wait(kTuple);
      co_return;
    }
    ssl::stream<beast::tcp_stream> stream(std::move(sock), tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [herr] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (herr) co_return;
    std::string cn = verifiedCN(stream.native_handle());
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
      auto [rerr, rn] = co_await http::async_read(stream, buf, parser, kTuple);
      if (rerr) co_return;
      auto req = parser.release();
      record(req, cn);
      while (isHeld(std::string(req.target()))) {
        asio::steady_timer wait(ioc, std::chrono::milliseconds(5));
        co_await wait.async_wait(kTuple);
      }
      auto [status, body] = handle(req, cn);
      http::response<http::string_body> resp{static_cast<http::status>(status), 11};
      if (!body.empty()) resp.set(http::field::content_type, body.front() == '{' ? "application/json" : "text/plain");
      resp.body() = body;
      resp.keep_alive(req.keep_alive());
      resp.prepare_payload();
      auto [werr, wn] = co_await http::async_write(stream, resp, kTuple);
      if (werr || !req.keep_alive()) break;
    }
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(kTuple);
  }

  std::string roleOf(const std::string& cn) const {
    if (roles.contains(cn)) return roles[cn].get<std::string>();
    return defaultRole;
  }

  void record(const http::request<http::string_body>& req, const std::string& cn) {
    std::lock_guard lock(mu);
    log.push_back({std::string(req.method_string()), std::string(req.target()), cn,
                   std::string(req[http::field::content_type]), req.body()});
  }

  bool isHeld(const std::string& path) {
    std::lock_guard lock(mu);
    return held.contains(path);
  }

  std::pair<int, std::string> handle(const http::request<http::string_body>& req, const std::string& cn) {
    std::string method(req.method_string());
    std::string path(req.target());
    std::lock_guard lock(mu);
    if (auto it = canned.find(method + " " + path); it != canned.end()) return {it->second.status, it->second.body};

    if (method == "GET" && path == "/api/ca") return {200, ca.CertPEM()};
    if (method == "POST" && path == "/api/enroll") return enroll(req.body());

    if (cn.empty()) return {401, "client certificate required"};
    if (!firstSeen.contains(cn)) firstSeen[cn] = nowRFC3339();
    lastSeen[cn] = nowRFC3339();
    std::string role = roleOf(cn);
    bool reader = role == "viewer" || role == "operator" || role == "admin";

    if (method == "POST" && path == "/api/runs") {
      std::string why = checkRunSummary(json::parse(req.body(), nullptr, false));
      if (!why.empty()) {
        rejectedRuns.push_back(why + ": " + req.body());
        return {400, "bad run summary: " + why};
      }
      runs.push_back(req.body());
      return {204, ""};
    }
    if (method == "GET" && path == "/api/policy") {
      std::string id = assignments.contains(cn) ? assignments[cn].get<std::string>() : defaultPolicy;
      if (id.empty() || !policies.contains(id)) return {404, "no policy for " + cn};
      return {200, policies[id].dump()};
    }
    if (method == "POST" && path == "/api/version") {
      if (serverVersion.empty() && latestVersion.empty()) return {404, "404 page not found"};
      json v = json::object();
      if (!serverVersion.empty()) v["server"] = serverVersion;
      if (!latestVersion.empty()) v["latest"] = latestVersion;
      return {200, v.dump()};
    }
    if (method == "GET" && path == "/api/status") {
      if (!reader) return {403, "forbidden for role " + role};
      json clients = json::array();
      for (const auto& [id, first] : firstSeen) {
        clients.push_back({{"clientId", id},
                           {"lastSeen", lastSeen[id]},
                           {"lastRunState", ""},
                           {"lastRunAt", "0001-01-01T00:00:00Z"},
                           {"overdue", false},
                           {"firstSeen", first}});
      }
      return {200, json{{"clients", clients}}.dump()};
    }
    if (method == "GET" && path == "/api/admin/config") {
      if (!reader) return {403, "forbidden for role " + role};
      return {200, adminConfig().dump()};
    }
    if (path.starts_with("/api/admin/")) {
      if (method != "POST") return {405, "method not allowed"};
      if (role != "admin") return {403, "forbidden for role " + role};
      return admin(path, req.body());
    }
    return {404, "404 page not found"};
  }

  json adminConfig() const {
    return json{{"policies", policies},
                {"assignments", assignments},
                {"defaultPolicy", defaultPolicy},
                {"roles", roles},
                {"defaultRole", defaultRole}};
  }

  std::pair<int, std::string> admin(const std::string& path, const std::string& text) {
    json body = json::parse(text, nullptr, false);
    if (!body.is_object()) return {400, "body is not a JSON object"};
    auto str = [&](const char* k) { return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : ""; };
    if (path == "/api/admin/policy/set") {
      if (str("id").empty() || !body.contains("policy")) return {400, "id and policy are required"};
      policies[str("id")] = body["policy"];
    } else if (path == "/api/admin/policy/delete") {
      if (!policies.contains(str("id"))) return {404, "no policy " + str("id")};
      policies.erase(str("id"));
    } else if (path == "/api/admin/assign") {
      if (str("clientId").empty()) return {400, "clientId is required"};
      if (str("policyId").empty()) {
        assignments.erase(str("clientId"));
      } else {
        assignments[str("clientId")] = str("policyId");
      }
    } else if (path == "/api/admin/role") {
      if (str("clientId").empty()) return {400, "clientId is required"};
      if (str("role").empty()) {
        roles.erase(str("clientId"));
      } else {
        roles[str("clientId")] = str("role");
      }
    } else if (path == "/api/admin/defaults") {
      if (!body.contains("defaultPolicy") || !body.contains("defaultRole"))
        return {400, "defaultPolicy and defaultRole are required"};
      defaultPolicy = str("defaultPolicy");
      defaultRole = str("defaultRole");
    } else {
      return {404, "404 page not found"};
    }
    return {204, ""};
  }

  std::pair<int, std::string> enroll(const std::string& text) {
    json body = json::parse(text, nullptr, false);
    if (!body.is_object() || !body.contains("token") || !body["token"].is_string() || !body.contains("clientId") ||
        !body["clientId"].is_string()) {
      return {400, "bad enrollment request"};
    }
    std::string token = body["token"];
    std::string id = body["clientId"];
    if (id.empty()) return {400, "clientId is required"};
    if (!tokens.erase(token)) return {403, "invalid or already-used enrollment token"};
    KeyPair kp = ca.Client(id);
    json out{{"clientCertPem", base64(kp.certPEM)},
             {"clientKeyPem", base64(kp.keyPEM)},
             {"caCertPem", base64(ca.CertPEM())}};
    if (!opts.repoPassphrase.empty()) out["repoPassphrase"] = opts.repoPassphrase;
    if (opts.managedKeys) out["managedKeys"] = true;
    if (opts.storagePort != 0) out["storagePort"] = opts.storagePort;
    if (!roles.contains(id)) roles[id] = "agent";
    return {200, out.dump()};
  }
};

Peer::Peer() : Peer(Options{}) {}
Peer::Peer(Options o) : impl_(std::make_unique<Impl>(std::move(o))) {}
Peer::~Peer() = default;

int Peer::Port() const {
  return impl_->acceptor.local_endpoint().port();
}
std::string Peer::BaseURL() const {
  return "https://127.0.0.1:" + std::to_string(Port());
}
const std::string& Peer::CACertPEM() const {
  return impl_->ca.CertPEM();
}
const KeyPair& Peer::ServerKeyPair() const {
  return impl_->server;
}

std::string Peer::NewToken() {
  std::string t = "tok-" + randomToken();
  std::lock_guard lock(impl_->mu);
  impl_->tokens.insert(t);
  return t;
}

KeyPair Peer::Identity(const std::string& clientID, const std::string& role) {
  std::lock_guard lock(impl_->mu);
  impl_->roles[clientID] = role;
  return impl_->ca.Client(clientID);
}

void Peer::SetStoragePort(int port) {
  std::lock_guard lock(impl_->mu);
  impl_->opts.storagePort = port;
}
void Peer::SetRepoPassphrase(const std::string& passphrase, bool managedKeys) {
  std::lock_guard lock(impl_->mu);
  impl_->opts.repoPassphrase = passphrase;
  impl_->opts.managedKeys = managedKeys;
}
void Peer::SetVersions(const std::string& server, const std::string& latest) {
  std::lock_guard lock(impl_->mu);
  impl_->serverVersion = server;
  impl_->latestVersion = latest;
}
void Peer::PutPolicy(const std::string& id, const std::string& policyJSON) {
  std::lock_guard lock(impl_->mu);
  impl_->policies[id] = json::parse(policyJSON);
}
void Peer::AssignPolicy(const std::string& clientID, const std::string& policyID) {
  std::lock_guard lock(impl_->mu);
  impl_->assignments[clientID] = policyID;
}
void Peer::Can(const std::string& method, const std::string& path, Canned answer) {
  std::lock_guard lock(impl_->mu);
  impl_->canned[method + " " + path] = std::move(answer);
}

void Peer::Stall(bool on) {
  impl_->stall = on;
}

void Peer::Hold(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->held.insert(path);
}
void Peer::Release(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->held.erase(path);
}

std::vector<Received> Peer::Log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}
size_t Peer::Count(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<size_t>(
      std::count_if(impl_->log.begin(), impl_->log.end(), [&](const Received& r) { return r.path == path; }));
}
std::vector<std::string> Peer::Runs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->runs;
}
std::vector<std::string> Peer::RejectedRuns() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rejectedRuns;
}
std::string Peer::AdminConfigJSON() const {
  std::lock_guard lock(impl_->mu);
  return impl_->adminConfig().dump();
}

std::unique_ptr<tlsbridge::testdata::RcloneServer> StartStorage(const Peer& peer, const std::filesystem::path& root,
                                                                const std::filesystem::path& workDir,
                                                                std::string& whyNot) {
  return tlsbridge::testdata::StartRclone(root, workDir, peer.ServerKeyPair(), peer.CACertPEM(), whyNot);
}

}  // namespace fh::control::testdata
