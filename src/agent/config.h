// The agent's configuration file, its defaults and checks, and the data files beside it.
#pragma once

#include <memory>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "localapi/listener.h"
#include "core/types.h"

namespace fh::agent {

// The storage server that holds the repository; without one the repository is a local folder.
struct ServerRef {
  std::string URL;
  std::string CACertFile;
  std::string Username;
  std::string Password;
  bool operator==(const ServerRef&) const = default;
};
template <class V>
void JsonFields(V& v, ServerRef& r) {
  v("url", r.URL);
  v("caCertFile", r.CACertFile);
  v("username", r.Username);
  v("password", r.Password);
}

struct ControlRef {
  std::string URL;
  std::string CACertFile;
  std::string EnrollToken;
  std::string ClientID;
  bool operator==(const ControlRef&) const = default;
};
template <class V>
void JsonFields(V& v, ControlRef& r) {
  v("url", r.URL);
  v("caCertFile", r.CACertFile);
  v("enrollToken", r.EnrollToken);
  v("clientId", r.ClientID);
}

struct ConsoleConfig {
  std::string Addr;  // host:port, the host a loopback address
  std::string EndpointFile;
  // How long a connection may take to send a request, and stay idle between requests; 0 is
  // the default (10 s and 60 s).
  int64_t RequestTimeoutSec = 0;
  int64_t IdleTimeoutSec = 0;
  // The multicast group and port the console's "Scan" asks for backup servers; empty is the
  // standard mDNS address, 224.0.0.251:5353.
  std::string DiscoveryAddr;
  bool operator==(const ConsoleConfig&) const = default;
};
template <class V>
void JsonFields(V& v, ConsoleConfig& r) {
  v("addr", r.Addr);
  v("endpointFile", r.EndpointFile, json::kOmitEmpty);
  v("requestTimeoutSec", r.RequestTimeoutSec, json::kOmitEmpty);
  v("idleTimeoutSec", r.IdleTimeoutSec, json::kOmitEmpty);
  v("discoveryAddr", r.DiscoveryAddr, json::kOmitEmpty);
}

struct SourceConfig {
  std::string ID;
  std::string Name;
  std::vector<std::string> Paths;
  std::vector<std::string> Exclude;
  core::Schedule Schedule;
  core::RetentionPolicy Retention;
  bool operator==(const SourceConfig&) const = default;
};
template <class V>
void JsonFields(V& v, SourceConfig& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("paths", r.Paths);
  v("exclude", r.Exclude);
  v("schedule", r.Schedule);
  v("retention", r.Retention);
}

struct Config {
  std::string RepoBaseDir;
  std::string StateDB;
  std::optional<ServerRef> Server;
  std::optional<ControlRef> Control;
  std::vector<SourceConfig> Sources;
  bool UseChangeJournal = false;
  // With change detection on, how long a source that seems unchanged may go without a backup
  // that reads it (a duration, at least 1h); empty: 24h.
  std::string FullBackupEvery;
  std::optional<ConsoleConfig> Console;  // absent: no console in normal operation
  std::optional<core::Reliability> Reliability;
  std::optional<core::Compression> Compression;
  // How often the control plane's policy and versions are asked for, as a duration such as
  // "5m"; empty: every 5 minutes.
  std::string PolicyRefresh;
  bool operator==(const Config&) const = default;
};
template <class V>
void JsonFields(V& v, Config& r) {
  v("repoBaseDir", r.RepoBaseDir);
  v("stateDB", r.StateDB);
  v("server", r.Server, json::kOmitEmpty);
  v("control", r.Control, json::kOmitEmpty);
  v("sources", r.Sources);
  v("useChangeJournal", r.UseChangeJournal, json::kOmitEmpty);
  v("fullBackupEvery", r.FullBackupEvery, json::kOmitEmpty);
  v("console", r.Console, json::kOmitEmpty);
  v("reliability", r.Reliability, json::kOmitEmpty);
  v("compression", r.Compression, json::kOmitEmpty);
  v("policyRefresh", r.PolicyRefresh, json::kOmitEmpty);
}

// connection.json: the connection made by the console's set-up.
struct connectionConfig {
  std::optional<ServerRef> Server;
  std::optional<ControlRef> Control;
  std::optional<bool> ManagedKeys;  // the control plane holds this machine's passphrase
  bool operator==(const connectionConfig&) const = default;
};
template <class V>
void JsonFields(V& v, connectionConfig& r) {
  v("server", r.Server, json::kOmitEmpty);
  v("control", r.Control, json::kOmitEmpty);
  v("managedKeys", r.ManagedKeys, json::kOmitEmpty);
}

// Reads, parses and checks the file. A missing file is an error here (see LoadOrDefault).
// Keys no setting reads are ignored; `unknownKeys`, when given, receives them.
Result<Config> Load(const std::string& path, std::vector<std::string>* unknownKeys = nullptr);

struct Loaded {
  Config config;
  bool found = false;
  // Keys of the file that no setting reads (a misspelt "sorces"), with their places.
  std::vector<std::string> unknownKeys;
};
// Load, except that a file that does not exist gives DefaultConfig with found false.
Result<Loaded> LoadOrDefault(const std::string& path);

// The data folder: %ProgramData%\Fernhollow on Windows, /var/lib/fernhollow elsewhere.
std::filesystem::path defaultDataDir();
Config DefaultConfig();

// The checks of a loaded file, in order; the first failure's message. `now` is the time after
// which each cron expression must be able to name its next occurrence.
Result<> validate(const Config& c, Time now);
Result<> validate(const Config& c);

// The shortest and longest reliability.stallTimeout accepted.
inline constexpr Duration kMinStallTimeout = 1min;
inline constexpr Duration kMaxStallTimeout = 24h;
// reliability.stallTimeout, or 15 minutes when it is not set; the file was validated.
Duration stallTimeout(const Config& c);
// fullBackupEvery, or 24 hours when it is not set; the file was validated.
Duration fullBackupEvery(const Config& c);

// The shortest and longest policyRefresh accepted.
inline constexpr Duration kMinPolicyRefresh = std::chrono::seconds(1);
inline constexpr Duration kMaxPolicyRefresh = 24h;
// policyRefresh when it is set; the file was validated.
std::optional<Duration> policyRefreshOf(const Config& c);

core::Source toSource(const SourceConfig& s, Time now);

struct LogOptionsResult {
  std::filesystem::path folder;
  std::string base;
  bool captureStderr = false;
};
// "logs" beside the state database, base name "agent", no capture.
LogOptionsResult LogOptions(const Config& c);
// The console listener's limits: the configured time-outs, else the defaults.
localapi::ListenerLimits ConsoleLimits(const Config& c);

struct ControlCertPaths {
  std::filesystem::path folder;
  std::filesystem::path cert;
  std::filesystem::path key;
};
ControlCertPaths controlCertPaths(const Config& c);

// connection.json and console-sources.json in RepoBaseDir. A missing file reads as none (or an
// empty list); writes create the folder owner-only and replace the file atomically (0600).
Result<std::optional<connectionConfig>> loadConnection(const Config& c);
Result<> saveConnection(const connectionConfig& conn, const Config& c);
Result<std::vector<SourceConfig>> loadConsoleSources(const Config& c);
// The same list, shared: it is read again only when our own save replaced the file or the
// file's size or modification time changed since it was last read.
Result<std::shared_ptr<const std::vector<SourceConfig>>> sharedConsoleSources(const Config& c);
Result<> saveConsoleSourcesFile(const std::vector<SourceConfig>& sources, const Config& c);
// The configuration with connection.json's server and control blocks applied; unchanged when
// that file is missing, unreadable or unparsable.
Config applyConnection(const Config& c);

}  // namespace fh::agent
