// Client of the backup server's control plane: enrolment, policy, run reports, versions and administration.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/types.h"

namespace fh::control {

// What a client identity may do on the control plane ("agent", "viewer", "operator", "admin";
// empty clears an assignment). Sent as text, never interpreted here.
using Role = std::string;

struct EnrollRequest {
  std::string Token;
  std::string ClientID;
};
template <class V>
void JsonFields(V& v, EnrollRequest& r) {
  v("token", r.Token);
  v("clientId", r.ClientID);
}

// The enrolment answer as decoded: PEM texts already taken out of their Base64 transport form.
struct EnrollResponse {
  std::string ClientCertPEM;
  std::string ClientKeyPEM;
  std::string CACertPEM;
  std::string RepoPassphrase;
  bool ManagedKeys = false;
  int StoragePort = 0;
};

struct RunSummary {
  std::string RunID;
  std::string SourceName;
  core::RunState State;
  std::string SnapshotID;
  int64_t BytesUploaded = 0;
  int64_t FilesNew = 0;
  Time StartedAt;
  Time FinishedAt;
  core::ErrorClass ErrorClass;
  int64_t FilesSkipped = 0;
};
template <class V>
void JsonFields(V& v, RunSummary& r) {
  v("runId", r.RunID);
  v("sourceName", r.SourceName);
  v("state", r.State);
  v("snapshotId", r.SnapshotID);
  v("bytesUploaded", r.BytesUploaded);
  v("filesNew", r.FilesNew);
  v("startedAt", r.StartedAt);
  v("finishedAt", r.FinishedAt);
  v("errorClass", r.ErrorClass);
  v("filesSkipped", r.FilesSkipped, json::kOmitEmpty);
}

struct PolicySource {
  std::string ID;
  std::string Name;
  std::vector<std::string> Paths;
  std::vector<std::string> Exclude;
  core::Schedule Schedule;
  core::RetentionPolicy Retention;
  bool operator==(const PolicySource&) const = default;
};
template <class V>
void JsonFields(V& v, PolicySource& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("paths", r.Paths);
  v("exclude", r.Exclude, json::kOmitEmpty);
  v("schedule", r.Schedule);
  v("retention", r.Retention);
}

struct Policy {
  std::vector<PolicySource> Sources;
  std::optional<core::Reliability> Reliability;
  bool operator==(const Policy&) const = default;
};
template <class V>
void JsonFields(V& v, Policy& r) {
  v("sources", r.Sources);
  v("reliability", r.Reliability, json::kOmitEmpty);
}

struct VersionResponse {
  std::string Server;
  std::string Latest;
};
template <class V>
void JsonFields(V& v, VersionResponse& r) {
  v("server", r.Server, json::kOmitEmpty);
  v("latest", r.Latest, json::kOmitEmpty);
}

struct ClientStatus {
  std::string ClientID;
  Time LastSeen;
  std::string LastRunState;
  Time LastRunAt;
  bool Overdue = false;
  Time FirstSeen;
};
template <class V>
void JsonFields(V& v, ClientStatus& r) {
  v("clientId", r.ClientID);
  v("lastSeen", r.LastSeen);
  v("lastRunState", r.LastRunState);
  v("lastRunAt", r.LastRunAt);
  v("overdue", r.Overdue);
  v("firstSeen", r.FirstSeen);
}

struct StatusResponse {
  std::vector<ClientStatus> Clients;
};
template <class V>
void JsonFields(V& v, StatusResponse& r) {
  v("clients", r.Clients);
}

struct AdminConfig {
  std::map<std::string, Policy> Policies;
  std::map<std::string, std::string> Assignments;
  std::string DefaultPolicy;
  std::map<std::string, Role> Roles;
  Role DefaultRole;
};
template <class V>
void JsonFields(V& v, AdminConfig& r) {
  v("policies", r.Policies);
  v("assignments", r.Assignments);
  v("defaultPolicy", r.DefaultPolicy);
  v("roles", r.Roles);
  v("defaultRole", r.DefaultRole);
}

// Every request (connection, request and body together) ends after this long.
inline constexpr std::chrono::seconds kRequestLimit{30};
// The most of a CA answer that is kept.
inline constexpr size_t kMaxCABytes = 65536;

// Fetches the server's CA certificate from base + "/api/ca" WITHOUT verifying the server: the
// bytes are untrusted until the caller has compared their fingerprint with one it already holds,
// and then only the certificate that was compared may be trusted, never the rest of the answer.
// At most kMaxCABytes of the body are returned. Errors: the transport's, unwrapped, or
// "<base> answered <status line>".
Result<std::string> FetchCA(const Context& ctx, const std::string& baseURL);

// Enrols with a one-time token, trusting only `caPEM` and presenting no client certificate.
// The response's CA is not used: the caller keeps the CA it enrolled against.
Result<EnrollResponse> EnrollFull(const Context& ctx, const std::string& baseURL, std::string_view caPEM,
                                  const std::string& token, const std::string& clientID);

struct PolicyAnswer {
  std::vector<PolicySource> Sources;
  std::optional<core::Reliability> Reliability;
  bool Found = false;  // false when the server holds no policy for this machine (404)
};

// A mutual-TLS client of one control plane. Immutable after NewClient; its operations may run
// from several threads at once. Nothing is logged and nothing is retried here.
class Client {
 public:
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  const std::string& BaseURL() const { return baseURL_; }
  // The same client with every request ended after `limit` when that is shorter than
  // kRequestLimit (tests of a server that never answers).
  Client WithRequestLimit(Duration limit) const;

  Result<> ReportRun(const Context& ctx, const RunSummary& s) const;
  Result<PolicyAnswer> GetPolicy(const Context& ctx) const;
  Result<VersionResponse> Versions(const Context& ctx, const std::string& ownVersion) const;
  Result<std::vector<ClientStatus>> Status(const Context& ctx) const;

  // GET `path` and decode a 200 answer into a JSON value; other answers are errors
  // "GET <path>: server returned <status>: <snippet>".
  Result<json::Value> getJSON(const Context& ctx, const std::string& path) const;
  template <class T>
  Result<> getJSON(const Context& ctx, const std::string& path, T& out) const {
    auto v = getJSON(ctx, path);
    if (!v) return std::move(v.error());
    return json::Decode(*v, out);
  }
  // POST `body` to `path`; only 204 is success.
  Result<> postJSON(const Context& ctx, const std::string& path, const json::Value& body) const;

  // The administration endpoints, by name.
  Result<AdminConfig> GetAdminConfig(const Context& ctx) const;
  Result<> SetPolicy(const Context& ctx, const std::string& id, const Policy& p) const;
  Result<> DeletePolicy(const Context& ctx, const std::string& id) const;
  Result<> Assign(const Context& ctx, const std::string& clientID, const std::string& policyID) const;
  Result<> SetRole(const Context& ctx, const std::string& clientID, const Role& role) const;
  Result<> SetDefaults(const Context& ctx, const std::string& defaultPolicy, const Role& defaultRole) const;

  struct Transport;

 private:
  friend Result<Client> NewClient(const std::string&, std::string_view, std::string_view, std::string_view);
  Client(std::string baseURL, std::shared_ptr<const Transport> t);
  Context bounded(const Context& ctx) const;
  std::string baseURL_;
  std::shared_ptr<const Transport> hc_;
  Duration limit_ = kRequestLimit;
};

// Errors: "invalid CA certificate PEM" (checked before the key pair is read),
// "load client cert: <cause>".
Result<Client> NewClient(const std::string& baseURL, std::string_view caPEM, std::string_view clientCertPEM,
                         std::string_view clientKeyPEM);

// Opens a TLS connection to "host:port" that trusts only `caPEM` and requires a certificate for
// `serverName`, then closes it: whether a name can be used for the server. Errors: "CA file
// contains no certificate" or the connection's failure.
Result<> Handshake(const Context& ctx, const std::string& address, const std::string& serverName,
                   std::string_view caPEM, Duration connectTimeout);

}  // namespace fh::control
