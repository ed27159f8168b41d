/*
 * Carries out the control plane's requests over TLS and turns each answer into a value or an
 * error. Every HTTP call goes through detail::RoundTrip with a cap on the body, then the status is
 * checked before anything is decoded. FetchCA and EnrollFull work before a client identity exists;
 * NewClient then builds the Client, whose methods share one immutable TLS setup. Transport
 * failures in the Client's methods are wrapped with the operation's name, and an unexpected status
 * is reported through serverReturned.
 */
#include "control/control.h"

#include <algorithm>

#include "base/text.h"
#include "control/transport.h"

namespace fh::control {
namespace {

// Also the body cap for calls that succeed with 204, where the body matters just for the error
// text.
constexpr size_t kSnippetBytes = 512;
constexpr size_t kVersionBytes = 4096;
// Large enough for any fleet's configuration; a bigger answer fails to decode instead of
// filling the memory of the caller.
constexpr size_t kJSONBytes = 16u << 20;

std::string trimBase(const std::string& base) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// The first 512 bytes of an error answer's body, white space trimmed from both ends.
std::string snippet(const std::string& body) {
  return std::string(TrimSpace(std::string_view(body).substr(0, std::min(body.size(), kSnippetBytes))));
}

// The prefix brings its own colon and space, as in "enroll: ", so an empty prefix would also read
// well.
Error serverReturned(std::string_view prefix, const detail::Answer& a) {
  return Errorf("{}server returned {}: {}", prefix, a.statusLine, snippet(a.body));
}

// Gives the six-bit value of a character, or -1 outside the alphabet. The padding sign also gives
// -1, so decodeBase64 has to deal with it first.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding, as the server's JSON encoder writes byte fields.
Result<std::string> decodeBase64(std::string_view in) {
  // Foreign characters are reported before a wrong length, so a line break in the text is named by
  // its own position.
  for (size_t i = 0; i < in.size(); ++i)
    if (base64Value(in[i]) < 0 && in[i] != '=') return Errorf("illegal base64 data at input byte {}", i);
  // Names the start of the incomplete group: 6 characters give 6 / 4 * 4 = 4.
  if (in.size() % 4 != 0) return Errorf("illegal base64 data at input byte {}", in.size() / 4 * 4);
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      bool last = i + 4 == in.size();
      // Padding may stand just in the last group, as its fourth character or as its third and
      // fourth together. In "AB=C" the sign at index 2 fails this test, gets -1 below and is
      // reported as byte 2.
      if (c == '=' && last && j >= 2 && (j == 3 || in[i + 3] == '=')) {
        v[j] = 0;
        ++pad;
        continue;
      }
      v[j] = base64Value(c);
      if (v[j] < 0 || pad > 0) return Errorf("illegal base64 data at input byte {}", i + j);
    }
    // Four six-bit values make 24 bits, or three bytes, less one for each padding sign. "TWE="
    // gives 19, 22, 4 and 0, so n is 0x4D6100; with pad at 1 the bytes 0x4D and 0x61 come out,
    // which is "Ma".
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// The three PEM fields still hold Base64 here; decodeEnroll moves the answer into the public
// EnrollResponse.
struct WireEnrollResponse {
  std::string ClientCertPem, ClientKeyPem, CaCertPem, RepoPassphrase;
  bool ManagedKeys = false;
  int StoragePort = 0;
};
template <class V>
void JsonFields(V& v, WireEnrollResponse& r) {
  v("clientCertPem", r.ClientCertPem);
  v("clientKeyPem", r.ClientKeyPem);
  v("caCertPem", r.CaCertPem);
  v("repoPassphrase", r.RepoPassphrase, json::kOmitEmpty);
  v("managedKeys", r.ManagedKeys, json::kOmitEmpty);
  v("storagePort", r.StoragePort, json::kOmitEmpty);
}

struct versionRequest {
  std::string Version;
};
template <class V>
void JsonFields(V& v, versionRequest& r) {
  v("version", r.Version);
}

Result<EnrollResponse> decodeEnroll(std::string_view body) {
  auto w = json::Unmarshal<WireEnrollResponse>(body);
  if (!w) return w.error();
  EnrollResponse r;
  struct Field {
    const std::string& in;
    std::string& out;
  };
  // Each Field holds references, so although the loop copies it, assigning to out writes into r.
  // The first field that fails to decode ends the whole answer, and no partial response is
  // returned.
  for (auto [in, out] : {Field{w->ClientCertPem, r.ClientCertPEM}, Field{w->ClientKeyPem, r.ClientKeyPEM},
                         Field{w->CaCertPem, r.CACertPEM}}) {
    auto d = decodeBase64(in);
    if (!d) return d.error();
    out = std::move(*d);
  }
  r.RepoPassphrase = w->RepoPassphrase;
  r.ManagedKeys = w->ManagedKeys;
  r.StoragePort = w->StoragePort;
  return r;
}

}  // namespace

// Shared through a pointer to const, so a client made by WithRequestLimit uses the same TLS setup
// as its source without loading the certificates again.
struct Client::Transport {
  std::shared_ptr<const detail::Tls> tls;
};

Client::Client(std::string baseURL, std::shared_ptr<const Transport> t)
    : baseURL_(std::move(baseURL)), hc_(std::move(t)) {}
Client::~Client() = default;

Client Client::WithRequestLimit(Duration limit) const {
  Client c(baseURL_, hc_);
  c.limit_ = limit;
  return c;
}

// A limit of 30 seconds or more leaves the context as it is; a limit of 2 seconds derives one that
// ends after 2 seconds. WithRequestLimit can therefore shorten a request but not lengthen it.
Context Client::bounded(const Context& ctx) const {
  return limit_ < std::chrono::duration_cast<Duration>(kRequestLimit) ? ctx.WithTimeout(limit_) : ctx;
}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<std::string> FetchCA(const Context& ctx, const std::string& baseURL) {
  std::string base = trimBase(baseURL);
  auto a = detail::RoundTrip(ctx, *detail::UnverifiedTls(), base, "GET", "/api/ca", "", kMaxCABytes);
  if (!a) return a.error();
  if (a->status != 200) return Errorf("{} answered {}", base, a->statusLine);
  return std::move(a->body);
}

Result<EnrollResponse> EnrollFull(const Context& ctx, const std::string& baseURL, std::string_view caPEM,
                                  const std::string& token, const std::string& clientID) {
  auto tls = detail::PinnedTls(caPEM, "", "");
  if (!tls) return Errorf("invalid CA certificate PEM");
  EnrollRequest req{token, clientID};
  auto a = detail::RoundTrip(ctx, **tls, trimBase(baseURL), "POST", "/api/enroll", json::Marshal(json::Encode(req)),
                             kJSONBytes);
  if (!a) return std::move(a.error()).wrap("enroll");
  // A token that the server refuses arrives here as a status, and the server's reason reaches the
  // caller through the snippet.
  if (a->status != 200) return serverReturned("enroll: ", *a);
  auto r = decodeEnroll(a->body);
  if (!r) return std::move(r.error()).wrap("enroll: decode response");
  return r;
}

Result<Client> NewClient(const std::string& baseURL, std::string_view caPEM, std::string_view clientCertPEM,
                         std::string_view clientKeyPEM) {
  // The CA is tried alone first, so that a bad CA is not reported as a failure to load the client
  // certificate.
  if (auto ca = detail::PinnedTls(caPEM, "", ""); !ca) return Errorf("invalid CA certificate PEM");
  auto tls = detail::PinnedTls(caPEM, clientCertPEM, clientKeyPEM);
  if (!tls) return std::move(tls.error()).wrap("load client cert");
  // The parsed form is dropped; the call is there so that a malformed address fails now and not at
  // the first request.
  if (auto t = detail::ParseBase(baseURL); !t) return t.error();
  return Client(trimBase(baseURL), std::make_shared<Client::Transport>(Client::Transport{std::move(*tls)}));
}

Result<> Client::ReportRun(const Context& ctx, const RunSummary& s) const {
  auto a = detail::RoundTrip(bounded(ctx), *hc_->tls, baseURL_, "POST", "/api/runs", json::Marshal(json::Encode(s)),
                             kSnippetBytes);
  if (!a) return std::move(a.error()).wrap("report run");
  // Even a 200 is an error here, because the agreed answer to a report is 204 without content.
  if (a->status != 204) return serverReturned("report run: ", *a);
  return Ok();
}

Result<PolicyAnswer> Client::GetPolicy(const Context& ctx) const {
  auto a = detail::RoundTrip(bounded(ctx), *hc_->tls, baseURL_, "GET", "/api/policy", "", kJSONBytes);
  if (!a) return std::move(a.error()).wrap("get policy");
  // Having no policy is a normal state and not a failure. Found tells it apart from a policy whose
  // source list is empty.
  if (a->status == 404) return PolicyAnswer{};
  if (a->status != 200) return serverReturned("get policy: ", *a);
  auto p = json::Unmarshal<Policy>(a->body);
  if (!p) return p.error();
  return PolicyAnswer{std::move(p->Sources), std::move(p->Reliability), true};
}

Result<VersionResponse> Client::Versions(const Context& ctx, const std::string& ownVersion) const {
  auto a = detail::RoundTrip(bounded(ctx), *hc_->tls, baseURL_, "POST", "/api/version",
                             json::Marshal(json::Encode(versionRequest{ownVersion})), kVersionBytes);
  if (!a) return std::move(a.error()).wrap("version");
  // A 404 counts as an answer that names no versions, so both strings stay empty and the caller
  // sees no error.
  if (a->status == 404) return VersionResponse{};
  if (a->status != 200) return serverReturned("version: ", *a);
  return json::Unmarshal<VersionResponse>(a->body);
}

Result<std::vector<ClientStatus>> Client::Status(const Context& ctx) const {
  auto a = detail::RoundTrip(bounded(ctx), *hc_->tls, baseURL_, "GET", "/api/status", "", kJSONBytes);
  if (!a) return std::move(a.error()).wrap("status");
  if (a->status != 200) return serverReturned("status: ", *a);
  auto s = json::Unmarshal<StatusResponse>(a->body);
  if (!s) return s.error();
  return std::move(s->Clients);
}

// Transport and status errors carry the path; an error from parsing the body is passed on without
// it.
Result<json::Value> Client::getJSON(const Context& ctx, const std::string& path) const {
  auto a = detail::RoundTrip(bounded(ctx), *hc_->tls, baseURL_, "GET", path, "", kJSONBytes);
  if (!a) return std::move(a.error()).wrap("GET " + path);
  if (a->status != 200) return serverReturned("GET " + path + ": ", *a);
  return json::Parse(a->body);
}

Result<> Client::postJSON(const Context& ctx, const std::string& path, const json::Value& body) const {
  auto a = detail::RoundTrip(bounded(ctx), *hc_->tls, baseURL_, "POST", path, json::Marshal(body), kSnippetBytes);
  if (!a) return std::move(a.error()).wrap("POST " + path);
  if (a->status != 204) return serverReturned("POST " + path + ": ", *a);
  return Ok();
}

Result<AdminConfig> Client::GetAdminConfig(const Context& ctx) const {
  AdminConfig c;
  // The third argument selects the template overload in the header, which fetches through the
  // other getJSON and then decodes into c.
  if (auto r = getJSON(ctx, "/api/admin/config", c); !r) return r.error();
  return c;
}

// The administration bodies are written with their keys in sorted order.
Result<> Client::SetPolicy(const Context& ctx, const std::string& id, const Policy& p) const {
  json::Value body = json::Value::object();
  body["id"] = id;
  // The policy is nested as a JSON value, not as text, and its reliability key is left out when
  // unset.
  body["policy"] = json::Encode(p);
  return postJSON(ctx, "/api/admin/policy/set", body);
}

Result<> Client::DeletePolicy(const Context& ctx, const std::string& id) const {
  json::Value body = json::Value::object();
  body["id"] = id;
  return postJSON(ctx, "/api/admin/policy/delete", body);
}

Result<> Client::Assign(const Context& ctx, const std::string& clientID, const std::string& policyID) const {
  json::Value body = json::Value::object();
  body["clientId"] = clientID;
  body["policyId"] = policyID;
  return postJSON(ctx, "/api/admin/assign", body);
}

Result<> Client::SetRole(const Context& ctx, const std::string& clientID, const Role& role) const {
  json::Value body = json::Value::object();
  body["clientId"] = clientID;
  body["role"] = role;
  return postJSON(ctx, "/api/admin/role", body);
}

// Both defaults are sent on each call, even when empty, so a caller who wants to change one must
// pass the present value of the other too.
Result<> Client::SetDefaults(const Context& ctx, const std::string& defaultPolicy, const Role& defaultRole) const {
  json::Value body = json::Value::object();
  body["defaultPolicy"] = defaultPolicy;
  body["defaultRole"] = defaultRole;
  return postJSON(ctx, "/api/admin/defaults", body);
}

Result<> Handshake(const Context& ctx, const std::string& address, const std::string& serverName,
                   std::string_view caPEM, Duration connectTimeout) {
  auto tls = detail::PinnedTls(caPEM, "", "");
  if (!tls) return Errorf("CA file contains no certificate");
  // The address to connect to and the name to verify are separate, so a name can be tried against
  // a server reached by another address. The request limit of Client plays no part; ctx and
  // connectTimeout are handed on as given.
  return detail::CheckHandshake(ctx, **tls, address, serverName, connectTimeout);
}

}  // namespace fh::control
