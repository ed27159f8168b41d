/*
 * Reads the agent's JSON config, refuses a bad one, and keeps two more JSON files under
 * RepoBaseDir: the saved connection and the console's sources. Load parses, decodes and then
 * validates, so the small getters further down can fall back to a default instead of reporting
 * errors. applyConnection lays the saved connection over a copy of the config. Console sources go
 * through a process-wide cache guarded by a mutex, which reads check against the file's stamp and
 * saves invalidate.
 */
#include "agent/config.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/files.h"
#include "core/ranges.h"
#include "discovery/mdns/mdns.h"
#include "reswindow/reswindow.h"
#include "scheduler/cron.h"

namespace fh::agent {
namespace {

// The UTF-8 byte order mark that some editors put in front of text. It is not part of JSON, so
// Load strips it before parsing.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::filesystem::path baseDir(const Config& c) {
  return PathFromUtf8(c.RepoBaseDir);
}

// A missing file is a success holding an empty optional, so callers can tell "never saved" from a
// file that is there but cannot be read or parsed, which is an error.
template <class T>
Result<std::optional<T>> readJsonFile(const std::filesystem::path& p) {
  auto data = ReadFile(p);
  if (!data) {
    if (data.error().code() == std::errc::no_such_file_or_directory) return std::optional<T>();
    return data.error();
  }
  auto v = json::Unmarshal<T>(*data);
  if (!v) return v.error();
  return std::optional<T>(std::move(*v));
}

Result<> writeJsonFile(const std::filesystem::path& folder, const std::string& name, const json::Value& v) {
  // The folder comes first so that the first save works before anything else has created it.
  if (auto r = MakeOwnerOnlyDirs(folder); !r) return r;
  return WriteFileAtomic(folder / name, json::MarshalIndent(v), FileMode::kOwnerOnly);
}

}  // namespace

Result<Config> Load(const std::string& path, std::vector<std::string>* unknownKeys) {
  auto data = ReadFile(PathFromUtf8(path));
  // LoadOrDefault compares the error code after this wrap, so the wrapped error has to keep the
  // original code.
  if (!data) return data.error().wrap("read config");
  std::string_view text = *data;
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  // Parsed once: the same value is decoded and, when asked, searched for unknown keys.
  auto v = json::Parse(text);
  if (!v) return v.error().wrap(fmt::format("parse config {}", path));
  Config cfg{};
  if (auto r = json::Decode(*v, cfg); !r) return r.error().wrap(fmt::format("parse config {}", path));
  if (auto r = validate(cfg); !r) return r.error();
  // Filled only once the config has passed validation. Unknown keys are reported to the caller but
  // do not fail the load, and on an error the caller's vector is left as it was.
  if (unknownKeys) *unknownKeys = json::UnknownKeys<Config>(*v);
  return cfg;
}

// Only a missing file leads to the defaults. A file that exists but is unreadable, malformed or
// invalid stays an error, so a typo cannot quietly swap the user's settings for the defaults. The
// flag in the result tells whether a file was loaded.
Result<Loaded> LoadOrDefault(const std::string& path) {
  std::vector<std::string> unknown;
  auto cfg = Load(path, &unknown);
  if (!cfg) {
    if (cfg.error().code() == std::errc::no_such_file_or_directory) return Loaded{DefaultConfig(), false, {}};
    return cfg.error();
  }
  return Loaded{std::move(*cfg), true, std::move(unknown)};
}

Config DefaultConfig() {
  Config c;
  std::filesystem::path data = defaultDataDir();
  c.RepoBaseDir = PathToUtf8(data / "repo");
  c.StateDB = PathToUtf8(data / "state.db");
  // Port 0 lets the system pick a free port, and the loopback address keeps the console on this
  // machine.
  c.Console = ConsoleConfig{"127.0.0.1:0", ""};
  return c;
}

Result<> validate(const Config& c) {
  return validate(c, SystemClock().Now());
}

// Stops at the first problem. Optional blocks are checked only when present, and an empty duration
// string counts as unset. The time is used only to work out next cron runs, so passing it in makes
// the outcome repeatable.
Result<> validate(const Config& c, Time now) {
  if (c.RepoBaseDir.empty()) return Error("config: repoBaseDir is required");
  if (c.StateDB.empty()) return Error("config: stateDB is required");
  if (c.Server && c.Server->URL.empty()) return Error("config: server.url is required when a server block is present");
  if (c.Control) {
    if (c.Control->URL.empty()) return Error("config: control.url is required");
    if (c.Control->ClientID.empty()) return Error("config: control.clientId is required");
    if (c.Control->CACertFile.empty()) return Error("config: control.caCertFile is required");
  }
  if (!c.FullBackupEvery.empty()) {
    auto d = ParseDuration(c.FullBackupEvery);
    if (!d) return d.error().wrap(fmt::format("config: fullBackupEvery {:?}", c.FullBackupEvery));
    if (*d < 1h) return Errorf("config: fullBackupEvery {:?}: must be at least 1h0m0s", c.FullBackupEvery);
  }
  if (c.Reliability) {
    if (c.Reliability->Throttle) {
      if (auto r = core::CheckThrottle(*c.Reliability->Throttle); !r) return r.error().wrap("config: reliability");
    }
    if (c.Reliability->Verify) {
      double f = c.Reliability->Verify->AfterBackupSample;
      // Written as a negated range so that NaN is refused: each comparison with NaN is false, so
      // the negation is true. Testing f < 0 || f > 1 would let it through.
      if (!(f >= 0 && f <= 1)) {
        return Errorf("config: reliability: verify.afterBackupSample must be between 0 and 1, got {}", f);
      }
    }
    if (c.Reliability->Windows) {
      if (auto r = reswindow::Valid(*c.Reliability->Windows); !r) return r.error().wrap("config: reliability.windows");
    }
    if (const std::string& text = c.Reliability->StallTimeout; !text.empty()) {
      auto d = ParseDuration(text);
      if (!d) return d.error().wrap(fmt::format("config: reliability.stallTimeout {:?}", text));
      // Both bounds are inclusive.
      if (*d < kMinStallTimeout || *d > kMaxStallTimeout) {
        return Errorf("config: reliability.stallTimeout {:?}: must be between {} and {}", text,
                      FormatDuration(kMinStallTimeout), FormatDuration(kMaxStallTimeout));
      }
    }
    if (const std::string& text = c.Reliability->OverdueAfter; !text.empty()) {
      auto d = ParseDuration(text);
      if (!d) return d.error().wrap(fmt::format("config: reliability.overdueAfter {:?}", text));
      if (*d < 1h) return Errorf("config: reliability.overdueAfter {:?}: must be at least 1h0m0s", text);
    }
    if (c.Reliability->Verify && !c.Reliability->Verify->FullVerifyCron.empty()) {
      const std::string& expr = c.Reliability->Verify->FullVerifyCron;
      // The next run is computed only to prove that the expression yields one; the result is
      // dropped.
      if (auto r = scheduler::NextAfter(core::Schedule{expr, false, 0}, now); !r) {
        return r.error().wrap(fmt::format("config: reliability.verify.fullVerifyCron {:?}", expr));
      }
    }
  }
  if (const std::string& text = c.PolicyRefresh; !text.empty()) {
    auto d = ParseDuration(text);
    if (!d) return d.error().wrap(fmt::format("config: policyRefresh {:?}", text));
    if (*d < kMinPolicyRefresh || *d > kMaxPolicyRefresh) {
      return Errorf("config: policyRefresh {:?}: must be between {} and {}", text, FormatDuration(kMinPolicyRefresh),
                    FormatDuration(kMaxPolicyRefresh));
    }
  }
  if (c.Console) {
    // Zero is accepted and means unset: ConsoleLimits then keeps the listener's own value.
    if (c.Console->RequestTimeoutSec < 0 || c.Console->RequestTimeoutSec > 600) {
      return Errorf("config: console.requestTimeoutSec must be between 0 and 600 seconds, got {}",
                    c.Console->RequestTimeoutSec);
    }
    if (c.Console->IdleTimeoutSec < 0 || c.Console->IdleTimeoutSec > 3600) {
      return Errorf("config: console.idleTimeoutSec must be between 0 and 3600 seconds, got {}",
                    c.Console->IdleTimeoutSec);
    }
    if (!c.Console->DiscoveryAddr.empty()) {
      if (auto d = discovery::mdns::Discovery::At(c.Console->DiscoveryAddr); !d) {
        return std::move(d.error()).wrap("config: console.discoveryAddr");
      }
    }
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < c.Sources.size(); ++i) {
    const SourceConfig& s = c.Sources[i];
    // The position stands in for the missing id here; the later messages can name the source by
    // its id because this check comes first.
    if (s.ID.empty()) return Errorf("config: sources[{}]: id is required", i);
    if (seen.contains(s.ID)) return Errorf("config: duplicate source id {:?}", s.ID);
    if (s.Name.empty()) return Errorf("config: source {:?}: name is required", s.ID);
    if (s.Paths.empty()) return Errorf("config: source {:?}: at least one path is required", s.ID);
    // Paths is a list, yet exactly one entry is accepted: none fails above, two or more fail here.
    if (s.Paths.size() > 1) {
      return Errorf("config: source {:?}: a source backs up a single path, got {}; define a separate source per path",
                    s.ID, s.Paths.size());
    }
    if (s.Schedule.Cron.empty()) return Errorf("config: source {:?}: schedule.cron is required", s.ID);
    seen.insert(s.ID);
    if (auto r = core::CheckSchedule(s.Schedule); !r) return r.error().wrap(fmt::format("config: source {:?}", s.ID));
    if (auto r = core::CheckRetention(s.Retention); !r) return r.error().wrap(fmt::format("config: source {:?}", s.ID));
    if (auto r = scheduler::NextAfter(s.Schedule, now); !r) {
      return r.error().wrap(fmt::format("config: source {:?}: invalid cron {:?}", s.ID, s.Schedule.Cron));
    }
  }
  return {};
}

// Empty or unparseable text gives 24h. The one-hour minimum is enforced in validate and not
// repeated here.
Duration fullBackupEvery(const Config& c) {
  if (c.FullBackupEvery.empty()) return 24h;
  auto d = ParseDuration(c.FullBackupEvery);
  return d ? *d : 24h;
}

// Unset and unparseable both come back as nullopt, leaving the choice of a default to the caller.
std::optional<Duration> policyRefreshOf(const Config& c) {
  if (c.PolicyRefresh.empty()) return std::nullopt;
  auto d = ParseDuration(c.PolicyRefresh);
  if (!d) return std::nullopt;
  return *d;
}

Duration stallTimeout(const Config& c) {
  if (!c.Reliability || c.Reliability->StallTimeout.empty()) return 15min;
  auto d = ParseDuration(c.Reliability->StallTimeout);
  return d ? *d : 15min;
}

// The source's own id doubles as its policy id. The schedule is not carried over, so code that
// needs it must take it from the SourceConfig.
core::Source toSource(const SourceConfig& s, Time now) {
  core::Source out;
  out.ID = s.ID;
  out.Name = s.Name;
  out.Paths = s.Paths;
  out.PolicyID = s.ID;
  out.Exclude = s.Exclude;
  out.Retention = s.Retention;
  out.LastUSN = 0;
  out.Enabled = true;
  out.CreatedAt = now;
  out.UpdatedAt = now;
  return out;
}

// Only positive seconds override a limit: a request timeout of 30 becomes 30s, while 0 or an
// absent console block leaves the ListenerLimits default.
localapi::ListenerLimits ConsoleLimits(const Config& c) {
  localapi::ListenerLimits l;
  if (c.Console && c.Console->RequestTimeoutSec > 0)
    l.requestTimeout = std::chrono::seconds(c.Console->RequestTimeoutSec);
  if (c.Console && c.Console->IdleTimeoutSec > 0) l.idleTimeout = std::chrono::seconds(c.Console->IdleTimeoutSec);
  return l;
}

LogOptionsResult LogOptions(const Config& c) {
  // Logs sit beside the state database, not under RepoBaseDir: a StateDB of /data/state.db gives
  // /data/logs.
  return {PathFromUtf8(c.StateDB).parent_path() / "logs", "agent", false};
}

ControlCertPaths controlCertPaths(const Config& c) {
  auto folder = baseDir(c) / "control";
  return {folder, folder / "client-cert.pem", folder / "client-key.pem"};
}

Result<std::optional<connectionConfig>> loadConnection(const Config& c) {
  return readJsonFile<connectionConfig>(baseDir(c) / "connection.json");
}

Result<> saveConnection(const connectionConfig& conn, const Config& c) {
  return writeJsonFile(baseDir(c), "connection.json", json::Encode(conn));
}

namespace {

// What the file looked like when it was read; a file that is missing has size -1.
struct FileStamp {
  std::filesystem::file_time_type modified{};
  std::uintmax_t size = static_cast<std::uintmax_t>(-1);
  bool operator==(const FileStamp&) const = default;
};

// Any failure to query the file yields the same stamp as a missing one. Two such stamps compare
// equal, so the empty list of a missing file can be cached too.
FileStamp stampOf(const std::filesystem::path& p) {
  std::error_code ec;
  FileStamp s;
  auto size = std::filesystem::file_size(p, ec);
  if (ec) return s;
  auto modified = std::filesystem::last_write_time(p, ec);
  if (ec) return s;
  return {modified, size};
}

// The saved console sources of each data folder as last read. `generation` counts our own
// saves, so a read that raced with a save never stores what the save replaced.
struct ConsoleSourcesCache {
  struct Entry {
    FileStamp stamp;
    uint64_t generation = 0;
    std::shared_ptr<const std::vector<SourceConfig>> list;  // null: not read since the last save
  };
  // Guards byFile and the entries in it. It is not held during file reads or writes.
  std::mutex mu;
  std::map<std::filesystem::path, Entry> byFile;
};

ConsoleSourcesCache& savedSources() {
  static ConsoleSourcesCache c;
  return c;
}

std::filesystem::path consoleSourcesPath(const Config& c) {
  return baseDir(c) / "console-sources.json";
}

}  // namespace

// Takes the cached list if the stamp still matches, otherwise reads the file and caches the
// result. The list is immutable and shared: a later save drops the cache's pointer, but callers
// still holding the old list can keep using it.
Result<std::shared_ptr<const std::vector<SourceConfig>>> sharedConsoleSources(const Config& c) {
  auto path = consoleSourcesPath(c);
  FileStamp stamp = stampOf(path);  // before the read: a change after it shows next time
  auto& cache = savedSources();
  uint64_t generation = 0;
  {
    std::lock_guard lock(cache.mu);
    // A first lookup creates an entry with a null list and generation 0, which falls through to
    // the read.
    auto& e = cache.byFile[path];
    if (e.list && e.stamp == stamp) return e.list;
    generation = e.generation;
  }
  auto read = readJsonFile<std::vector<SourceConfig>>(path);
  if (!read) return read.error();
  // A missing file becomes an empty list, so a successful result is never a null pointer.
  auto list =
      std::make_shared<const std::vector<SourceConfig>>(*read ? std::move(**read) : std::vector<SourceConfig>{});
  std::lock_guard lock(cache.mu);
  auto& e = cache.byFile[path];
  // If the generation was 4 before the read and a save has made it 5, the list is still returned
  // to this caller but not cached, and the next call reads the file again.
  if (e.generation == generation) {
    e.stamp = stamp;
    e.list = list;
  }
  return list;
}

Result<std::vector<SourceConfig>> loadConsoleSources(const Config& c) {
  auto list = sharedConsoleSources(c);
  if (!list) return list.error();
  // Copies the whole list, so the caller may change it without touching the shared one.
  return **list;
}

// The generation is raised after the write. Raised before it, a reader starting in between could
// note the new number, read the old file and still be allowed to cache it.
Result<> saveConsoleSourcesFile(const std::vector<SourceConfig>& sources, const Config& c) {
  auto r = writeJsonFile(baseDir(c), "console-sources.json", json::Encode(sources, json::kEmptyAsArray));
  auto& cache = savedSources();
  std::lock_guard lock(cache.mu);
  auto& e = cache.byFile[consoleSourcesPath(c)];
  ++e.generation;  // whether or not the write got through, what was read may be stale
  e.list.reset();
  return r;
}

// A connection file that is missing or fails to load leaves the config as given, and the load
// error is not reported.
Config applyConnection(const Config& c) {
  auto conn = loadConnection(c);
  if (!conn || !*conn) return c;
  Config out = c;
  // A saved block replaces the configured one whole, with no merging of fields. If only Server was
  // saved, Control stays as configured.
  if ((*conn)->Server) out.Server = (*conn)->Server;
  if ((*conn)->Control) out.Control = (*conn)->Control;
  return out;
}

}  // namespace fh::agent
