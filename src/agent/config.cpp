#include "agent/config.h"

#include <set>

#include "base/files.h"
#include "reswindow/reswindow.h"
#include "scheduler/cron.h"

namespace fh::agent {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::filesystem::path baseDir(const Config& c) {
  return PathFromUtf8(c.RepoBaseDir);
}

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
  if (auto r = MakeOwnerOnlyDirs(folder); !r) return r;
  return WriteFileAtomic(folder / name, json::MarshalIndent(v), FileMode::kOwnerOnly);
}

}  // namespace

Result<Config> Load(const std::string& path) {
  auto data = ReadFile(PathFromUtf8(path));
  if (!data) return data.error().wrap("read config");
  std::string_view text = *data;
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto cfg = json::Unmarshal<Config>(text);
  if (!cfg) return cfg.error().wrap(fmt::format("parse config {}", path));
  if (auto r = validate(*cfg); !r) return r.error();
  return std::move(*cfg);
}

Result<Loaded> LoadOrDefault(const std::string& path) {
  auto cfg = Load(path);
  if (!cfg) {
    if (cfg.error().code() == std::errc::no_such_file_or_directory) return Loaded{DefaultConfig(), false};
    return cfg.error();
  }
  return Loaded{std::move(*cfg), true};
}

Config DefaultConfig() {
  Config c;
  std::filesystem::path data = defaultDataDir();
  c.RepoBaseDir = PathToUtf8(data / "repo");
  c.StateDB = PathToUtf8(data / "state.db");
  c.Console = ConsoleConfig{"127.0.0.1:0", ""};
  return c;
}

Result<> validate(const Config& c) {
  return validate(c, SystemClock().Now());
}

Result<> validate(const Config& c, Time now) {
  if (c.RepoBaseDir.empty()) return Error("config: repoBaseDir is required");
  if (c.StateDB.empty()) return Error("config: stateDB is required");
  if (c.Server && c.Server->URL.empty()) return Error("config: server.url is required when a server block is present");
  if (c.Control) {
    if (c.Control->URL.empty()) return Error("config: control.url is required");
    if (c.Control->ClientID.empty()) return Error("config: control.clientId is required");
    if (c.Control->CACertFile.empty()) return Error("config: control.caCertFile is required");
  }
  if (c.Reliability) {
    if (c.Reliability->Windows) {
      if (auto r = reswindow::Valid(*c.Reliability->Windows); !r) return r.error().wrap("config: reliability.windows");
    }
    if (c.Reliability->Verify && !c.Reliability->Verify->FullVerifyCron.empty()) {
      const std::string& expr = c.Reliability->Verify->FullVerifyCron;
      if (auto r = scheduler::NextAfter(core::Schedule{expr, false, 0}, now); !r) {
        return r.error().wrap(fmt::format("config: reliability.verify.fullVerifyCron {:?}", expr));
      }
    }
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < c.Sources.size(); ++i) {
    const SourceConfig& s = c.Sources[i];
    if (s.ID.empty()) return Errorf("config: sources[{}]: id is required", i);
    if (seen.contains(s.ID)) return Errorf("config: duplicate source id {:?}", s.ID);
    if (s.Name.empty()) return Errorf("config: source {:?}: name is required", s.ID);
    if (s.Paths.empty()) return Errorf("config: source {:?}: at least one path is required", s.ID);
    if (s.Paths.size() > 1) {
      return Errorf("config: source {:?}: a source backs up a single path, got {}; define a separate source per path",
                    s.ID, s.Paths.size());
    }
    if (s.Schedule.Cron.empty()) return Errorf("config: source {:?}: schedule.cron is required", s.ID);
    seen.insert(s.ID);
    if (auto r = scheduler::NextAfter(s.Schedule, now); !r) {
      return r.error().wrap(fmt::format("config: source {:?}: invalid cron {:?}", s.ID, s.Schedule.Cron));
    }
  }
  return {};
}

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

LogOptionsResult LogOptions(const Config& c) {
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

Result<std::vector<SourceConfig>> loadConsoleSources(const Config& c) {
  auto list = readJsonFile<std::vector<SourceConfig>>(baseDir(c) / "console-sources.json");
  if (!list) return list.error();
  if (!*list) return std::vector<SourceConfig>{};
  return std::move(**list);
}

Result<> saveConsoleSourcesFile(const std::vector<SourceConfig>& sources, const Config& c) {
  return writeJsonFile(baseDir(c), "console-sources.json", json::Encode(sources, json::kEmptyAsArray));
}

Config applyConnection(const Config& c) {
  auto conn = loadConnection(c);
  if (!conn || !*conn) return c;
  Config out = c;
  if ((*conn)->Server) out.Server = (*conn)->Server;
  if ((*conn)->Control) out.Control = (*conn)->Control;
  return out;
}

}  // namespace fh::agent
