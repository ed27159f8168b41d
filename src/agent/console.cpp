#include "agent/console.h"

#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "agent/repo.h"
#include "base/environ.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "crypto/sha256.h"
#include "diag/diag.h"
#include "engine/kopia/kopia.h"

namespace fh::agent {
namespace {

// One read-change-write of console-sources.json at a time in this process.
std::mutex& sourcesFileMu() {
  static std::mutex mu;
  return mu;
}

localapi::Retention fourCounts(const core::RetentionPolicy& r) {
  return {r.Hourly, r.Daily, r.Weekly, r.Monthly};
}

core::RetentionPolicy fromFour(const localapi::Retention& r) {
  return {0, r.Hourly, r.Daily, r.Weekly, r.Monthly, 0};
}

core::Schedule scheduleFrom(const localapi::SaveOptions& o) {
  return core::Schedule{o.Cron.empty() ? std::string(kDefaultConsoleCron) : o.Cron, o.Catchup, o.JitterSec};
}

SourceConfig sourceConfigFromSelection(const selection::Source& s, const core::Schedule& schedule,
                                       const core::RetentionPolicy& retention) {
  return SourceConfig{consoleSourceID(s.Root), displayName(s.Root), {s.Root}, s.Excludes, schedule, retention};
}

// One entry per identifier: a later duplicate's settings at the position of the first.
std::vector<SourceConfig> fromSelection(const std::vector<selection::Source>& sources, const core::Schedule& schedule,
                                        const core::RetentionPolicy& retention) {
  std::vector<SourceConfig> out;
  for (const auto& s : sources) {
    SourceConfig sc = sourceConfigFromSelection(s, schedule, retention);
    auto it = std::find_if(out.begin(), out.end(), [&](const SourceConfig& o) { return o.ID == sc.ID; });
    if (it != out.end()) {
      *it = sc;
    } else {
      out.push_back(sc);
    }
  }
  return out;
}

std::string entryName(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return "/";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

localapi::BrowseEntry toBrowseEntry(const core::DirEntry& e) {
  return {e.Path, entryName(e.Path), e.IsDir, e.Size};
}

// What a restore brings back, for the log: how much was selected, never the paths.
std::string selectionText(const std::vector<std::string>& select) {
  if (select.empty()) return "the whole snapshot";
  return select.size() == 1 ? std::string("1 selected item") : fmt::format("{} selected items", select.size());
}

int64_t wholeSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Why a backup that is not among the console's cannot be changed here; none when the agent does
// not know it at all.
std::optional<Error> managedElsewhere(const Config& cfg, Agent* agent, const std::string& id) {
  auto byID = [&](const SourceConfig& s) { return s.ID == id; };
  if (std::any_of(cfg.Sources.begin(), cfg.Sources.end(), byID)) {
    return Error(kConflictError,
                 fmt::format("this backup is managed in the agent's configuration file (source {:?}); change it "
                             "there and restart the agent",
                             id));
  }
  if (agent != nullptr) {
    auto running = agent->currentSnapshot();
    if (std::any_of(running.begin(), running.end(), byID)) {
      return Error(kConflictError,
                   "this backup is managed by the backup server's policy; ask whoever looks after the server to "
                   "change it");
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<ListedSource> listedSources(const Agent& ag, const std::vector<SourceConfig>& console) {
  std::map<std::string, SourceConfig> running;
  for (auto& s : ag.currentSnapshot()) running.emplace(s.ID, std::move(s));
  std::set<std::string> fromConsole;
  for (const auto& s : console) fromConsole.insert(s.ID);
  // While a policy is in force the file's sources are not run, whatever their identifiers.
  static const std::vector<SourceConfig> kNone;
  const std::vector<SourceConfig>& file = ag.policyInForce() ? kNone : ag.config().Sources;
  std::set<std::string> fromFile;
  for (const auto& s : file) fromFile.insert(s.ID);

  std::vector<ListedSource> out;
  std::set<std::string> listed;
  auto add = [&](const std::string& id) {
    auto it = running.find(id);
    if (it == running.end() || !listed.insert(id).second) return;
    // A console backup with the identifier of a file source replaces it, as reconciling does.
    localapi::SourceOrigin origin(fromConsole.contains(id) ? localapi::SourceOrigin::kConsole
                                  : fromFile.contains(id)  ? localapi::SourceOrigin::kFile
                                                           : localapi::SourceOrigin::kPolicy);
    out.push_back({it->second, origin});
  };
  for (const auto& s : file) add(s.ID);
  for (const auto& s : console) add(s.ID);
  for (const auto& [id, _] : running) add(id);  // the server's, in identifier order
  return out;
}

std::string consoleSourceID(std::string_view root) {
  return "console:" + crypto::Sha256Hex(root).substr(0, 16);
}

std::string displayName(std::string_view root) {
  std::string_view t = root;
  while (!t.empty() && (t.back() == '\\' || t.back() == '/')) t.remove_suffix(1);
  if (t.empty()) return std::string(root);
  auto sep = t.find_last_of("\\/");
  return std::string(sep == std::string_view::npos ? t : t.substr(sep + 1));
}

std::vector<std::string> cleanPatterns(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& raw : list) {
    std::string p(TrimSpace(raw));
    if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(p);
  }
  return out;
}

std::vector<localapi::SavedSource> toSavedSources(const std::vector<SourceConfig>& list) {
  std::vector<localapi::SavedSource> out;
  for (const auto& s : list) {
    out.push_back(
        {s.ID, s.Name, s.Paths.empty() ? "" : s.Paths[0], s.Exclude, s.Schedule.Cron, fourCounts(s.Retention)});
  }
  return out;
}

Result<> ConsoleSources::reconcile(const Context& ctx) {
  if (agent == nullptr) return {};
  return agent->reconcileNow(ctx);
}

Result<std::vector<SourceConfig>> ConsoleSources::Save(const Context& ctx,
                                                       const std::vector<selection::Source>& sources,
                                                       const core::Schedule& schedule,
                                                       const core::RetentionPolicy& retention) {
  std::vector<SourceConfig> result;
  {
    std::lock_guard lock(sourcesFileMu());
    std::vector<SourceConfig> fresh = fromSelection(sources, schedule, retention);
    std::vector<SourceConfig> saved = loadConsoleSources(cfg).value_or(std::vector<SourceConfig>{});
    for (auto& s : saved) {
      auto it = std::find_if(fresh.begin(), fresh.end(), [&](const SourceConfig& f) { return f.ID == s.ID; });
      if (it != fresh.end()) s = *it;
      result.push_back(s);
    }
    for (const auto& f : fresh) {
      if (std::none_of(saved.begin(), saved.end(), [&](const SourceConfig& s) { return s.ID == f.ID; })) {
        result.push_back(f);
      }
    }
    if (auto r = saveConsoleSourcesFile(result, cfg); !r) return r.error();
  }
  if (auto r = reconcile(ctx); !r) return r.error();
  return result;
}

Result<std::vector<SourceConfig>> ConsoleSources::Update(const Context& ctx, const std::string& id,
                                                         const core::Schedule& schedule,
                                                         const core::RetentionPolicy& retention,
                                                         const std::optional<std::vector<std::string>>& excludes) {
  std::vector<SourceConfig> list;
  {
    std::lock_guard lock(sourcesFileMu());
    auto saved = loadConsoleSources(cfg);
    if (!saved) return saved.error();
    list = std::move(*saved);
    auto it = std::find_if(list.begin(), list.end(), [&](const SourceConfig& s) { return s.ID == id; });
    if (it == list.end()) {
      if (auto why = managedElsewhere(cfg, agent, id)) return *why;
      return Error(kNotFoundError, fmt::format("backup {:?} not found", id));
    }
    it->Schedule = schedule;
    it->Retention = retention;
    if (excludes) it->Exclude = *excludes;
    if (auto r = saveConsoleSourcesFile(list, cfg); !r) return r.error();
  }
  if (auto r = reconcile(ctx); !r) return r.error();
  return list;
}

Result<std::vector<SourceConfig>> ConsoleSources::Delete(const Context& ctx, const std::string& id) {
  std::vector<SourceConfig> list;
  {
    std::lock_guard lock(sourcesFileMu());
    auto saved = loadConsoleSources(cfg);
    if (!saved) return saved.error();
    list = std::move(*saved);
    size_t before = list.size();
    std::erase_if(list, [&](const SourceConfig& s) { return s.ID == id; });
    if (list.size() == before) {
      if (auto why = managedElsewhere(cfg, agent, id)) return *why;
      return Error(kNotFoundError, fmt::format("backup {:?} not found", id));
    }
    if (agent != nullptr) (void)agent->deps().Store->DeleteSource(ctx, id);  // its runs stay
    if (auto r = saveConsoleSourcesFile(list, cfg); !r) return r.error();
  }
  if (auto r = reconcile(ctx); !r) return r.error();
  return list;
}

Result<std::vector<SourceConfig>> ConsoleSources::SaveOffline(const std::vector<selection::Source>& sources,
                                                              const core::Schedule& schedule,
                                                              const core::RetentionPolicy& retention) {
  std::lock_guard lock(sourcesFileMu());
  std::vector<SourceConfig> list = fromSelection(sources, schedule, retention);
  if (auto r = saveConsoleSourcesFile(list, cfg); !r) return r.error();
  return list;
}

Result<std::vector<localapi::SavedSource>> consoleBackend::SavedSources(const Context&) {
  auto list = loadConsoleSources(ag.config());
  if (!list) return list.error();
  return toSavedSources(*list);
}

Result<std::vector<localapi::SavedSource>> consoleBackend::SaveSelection(const Context& ctx,
                                                                         const std::vector<selection::Source>& sel,
                                                                         const localapi::SaveOptions& opts) {
  std::vector<std::string> extra = cleanPatterns(opts.Excludes.value_or(std::vector<std::string>{}));
  std::vector<selection::Source> withExtra = sel;
  for (auto& s : withExtra) s.Excludes.insert(s.Excludes.end(), extra.begin(), extra.end());
  core::RetentionPolicy retention = opts.Retention.Any() ? fromFour(opts.Retention) : kDefaultConsoleRetention;
  auto list = sources.Save(ctx, withExtra, scheduleFrom(opts), retention);
  if (!list) return list.error();
  return toSavedSources(*list);
}

Result<std::vector<localapi::SavedSource>> consoleBackend::UpdateSource(const Context& ctx, const std::string& id,
                                                                        const localapi::SaveOptions& opts) {
  std::optional<std::vector<std::string>> excludes;
  if (opts.Excludes) excludes = cleanPatterns(*opts.Excludes);
  auto list = sources.Update(ctx, id, scheduleFrom(opts), fromFour(opts.Retention), excludes);
  if (!list) return list.error();
  return toSavedSources(*list);
}

Result<std::vector<localapi::SavedSource>> consoleBackend::DeleteSource(const Context& ctx, const std::string& id) {
  auto list = sources.Delete(ctx, id);
  if (!list) return list.error();
  return toSavedSources(*list);
}

Result<std::vector<localapi::SourceStatus>> consoleBackend::Statuses(const Context& ctx) {
  auto saved = sharedConsoleSources(ag.config());
  if (!saved) return saved.error();
  std::vector<ListedSource> listed = listedSources(ag, **saved);
  std::vector<std::string> ids;
  ids.reserve(listed.size());
  for (const auto& l : listed) ids.push_back(l.source.ID);
  // One query for every source's latest run. As before, a source whose run cannot be read is
  // shown without one.
  auto latestRuns = ag.deps().Store->LatestRuns(ctx, ids);
  std::vector<localapi::SourceStatus> out;
  out.reserve(listed.size());
  for (const auto& [s, origin] : listed) {
    localapi::SourceStatus st;
    st.ID = s.ID;
    st.Name = s.Name;
    st.Root = s.Paths.empty() ? "" : s.Paths[0];
    st.Cron = s.Schedule.Cron;
    st.Retention = fourCounts(s.Retention);
    st.Excludes = s.Exclude;
    st.Origin = origin;
    if (ag.deps().Scheduler) {
      if (auto next = ag.deps().Scheduler->NextRun(s.ID); next.found) st.NextRun = next.at;
    }
    st.Overdue = ag.isOverdue(s.ID);
    if (ag.deps().Orchestrator) {
      if (auto p = ag.deps().Orchestrator->Progress(s.ID)) {
        st.Progress = localapi::RunProgress{p->Phase.str(), p->Percent,       p->BytesDone,
                                            p->BytesTotal,  p->BytesUploaded, wholeSeconds(p->Remaining),
                                            p->StartedAt};
      }
    }
    const core::Run* latest = nullptr;
    if (latestRuns) {
      if (auto it = latestRuns->find(s.ID); it != latestRuns->end()) latest = &it->second;
    }
    if (latest != nullptr) {
      const core::Run& r = *latest;
      st.HasRun = true;
      st.State = r.State.str();
      st.StartedAt = r.StartedAt;
      st.FinishedAt = r.FinishedAt;
      st.SnapshotID = r.SnapshotID;
      st.FilesNew = r.FilesNew;
      st.BytesUploaded = r.BytesUploaded;
      st.Error = r.ErrorDetail;
      st.FilesSkipped = r.FilesSkipped;
      st.Skipped = r.SkippedDetail;
    }
    out.push_back(std::move(st));
  }
  return out;
}

Result<localapi::RunOutcome> consoleBackend::RunNow(const Context& ctx, const std::string& sourceID) {
  auto r = ag.RunNow(ctx, sourceID);
  if (!r) return r.error();
  const std::string& o = r->str();
  if (o == EnqueueOutcome::kQueued || o == EnqueueOutcome::kAlreadyQueued || o == EnqueueOutcome::kBusy ||
      o == EnqueueOutcome::kShuttingDown) {
    return localapi::RunOutcome(o);
  }
  return localapi::RunOutcome(localapi::RunOutcome::kUnknown);
}

Result<std::vector<localapi::Run>> consoleBackend::Runs(const Context& ctx, const std::string& sourceID, int limit) {
  auto runs = ag.deps().Store->ListRuns(ctx, sourceID, limit);
  if (!runs) return runs.error();
  std::vector<localapi::Run> out;
  for (const auto& r : *runs) {
    out.push_back({r.ID, r.State.str(), r.Trigger.str(), r.Attempt, r.SnapshotID, r.BytesUploaded, r.FilesNew,
                   r.ErrorClass.str(), r.ErrorDetail, r.FilesSkipped, r.SkippedDetail, r.StartedAt, r.FinishedAt});
  }
  return out;
}

Result<std::vector<localapi::Snapshot>> consoleBackend::Snapshots(const Context& ctx, const std::string& sourceID) {
  auto src = ag.deps().Store->GetSource(ctx, sourceID);
  if (!src) return src.error().wrap(fmt::format("backup {:?}", sourceID));
  engine::SourceIdentity who = ag.deps().Orchestrator->Identity(*src);
  auto all = ag.deps().Catalogue->ListSnapshots(ctx, engine::SourceFilter{});
  if (!all) return all.error();
  std::vector<localapi::Snapshot> out;
  for (const auto& s : *all) {
    if (who.Owns(s)) out.push_back({s.ID, s.CreatedAt, s.SizeBytes, s.FileCount});
  }
  return out;
}

Result<std::vector<localapi::BrowseEntry>> consoleBackend::Browse(const Context& ctx, const std::string& snapshotID,
                                                                  const std::string& path) {
  auto entries = ag.deps().Catalogue->Browse(ctx, snapshotID, path);
  if (!entries) return entries.error();
  std::vector<localapi::BrowseEntry> out;
  for (const auto& e : *entries) out.push_back(toBrowseEntry(e));
  return out;
}

Result<localapi::SearchResult> consoleBackend::Search(const Context& ctx, const std::string& snapshotID,
                                                      const std::string& query, int limit) {
  auto r = ag.deps().Catalogue->Search(ctx, engine::SearchRequest{snapshotID, query, limit});
  if (!r) return r.error();
  localapi::SearchResult out;
  for (const auto& e : r->Entries) out.Entries.push_back(toBrowseEntry(e));
  out.Truncated = r->Truncated;
  return out;
}

Result<localapi::RestoreSummary> consoleBackend::Restore(const Context& ctx, const localapi::RestoreRequest& req,
                                                         const RestoreProgressFunc& progress) {
  engine::ConflictPolicy policy =
      req.Conflict == engine::ConflictPolicy::kKeepBoth || req.Conflict == engine::ConflictPolicy::kOverwrite
          ? engine::ConflictPolicy(req.Conflict)
          : engine::ConflictPolicy(engine::ConflictPolicy::kSkip);
  const std::string what = fmt::format("restore of snapshot {} into {}", req.SnapshotID, req.Target);
  Clock& clock = ag.clockSource();
  const Time started = clock.Now();
  auto took = [&] { return FormatDuration(clock.Now().Sub(started)); };
  LogInfof("Fernhollow: {} started: {}, existing files: {}", what, selectionText(req.Select), policy.str());
  engine::Streams s =
      ag.deps().Restore->Restore(ctx, engine::RestoreRequest{req.SnapshotID, req.Select, req.Target, policy});
  Context forever = Context::Background();
  while (auto p = s.Progress->Recv(forever)) {
    if (progress) {
      progress(localapi::RestoreProgress{p->FilesDone, p->FilesTotal, p->BytesDone, p->BytesTotal, p->Percent,
                                         wholeSeconds(p->Remaining)});
    }
  }
  auto result = s.Result->Recv(forever);
  if (!result) {
    Error err("restore: the engine gave no result");
    LogErrorf("Fernhollow: {} failed after {}: {}", what, took(), err.message());
    return err;
  }
  if (result->Err) {
    if (ctx.Done()) {
      LogInfof("Fernhollow: {} cancelled after {}", what, took());
    } else {
      LogErrorf("Fernhollow: {} failed after {}: {}", what, took(), notify::OneLine(result->Err->message()));
    }
    return *result->Err;
  }
  LogInfof("Fernhollow: {} finished: {} file(s) restored, {} skipped, took {}", what, result->FilesNew,
           result->SkippedCount, took());
  localapi::RestoreSummary sum{result->FilesNew, result->BytesScanned, result->SkippedCount, {}, ""};
  for (const auto& sk : result->Skipped) sum.Skipped.push_back({sk.Path, sk.Reason});
  return sum;
}

std::optional<localapi::ConnectionInfo> connectionInfo(const Config& fileCfg) {
  Config cfg = applyConnection(fileCfg);
  if (!cfg.Control || cfg.Control->URL.empty()) return std::nullopt;
  std::string server = cfg.Control->URL;
  std::string addr = dialAddress(server);
  if (auto hp = SplitHostPort(addr)) server = std::move(hp->Host);
  return localapi::ConnectionInfo{server, cfg.Control->ClientID};
}

localapi::DiagnoseFunc diagnosticsFunc(Agent* ag, const Config& fileCfg) {
  return [ag, fileCfg](Writer& out) -> Result<> {
    Context ctx = Context::Background().WithTimeout(30s);
    Config cfg = applyConnection(fileCfg);
    diag::Bundle bundle(out);
    auto opts = LogOptions(cfg);
    json::Value about = json::Value::object();
    about["role"] = "client";
    about["build"] = json::Encode(buildinfo::Get());
    about["hostname"] = diag::Hostname();
    about["collected"] = FormatRFC3339(SystemClock().Now());
    about["setUp"] = ag != nullptr;
    about["clientId"] = cfg.Control ? cfg.Control->ClientID : "";
    about["paths"] = json::Value::object();
    about["paths"]["repoBaseDir"] = cfg.RepoBaseDir;
    about["paths"]["stateDB"] = cfg.StateDB;
    about["paths"]["logs"] = PathToUtf8(opts.folder);
    bundle.JSON("about.json", about);
    bundle.RedactedJSON("config.json", json::Encode(cfg));
    auto eng = engine::kopia::Engine::New("", cfg.RepoBaseDir, "");
    bundle.Bytes("engine.txt", eng->Describe(ctx));
    // Secrets that may be echoed in a log line (a command line, a storage address).
    std::vector<std::string> secrets;
    if (cfg.Server) secrets.push_back(cfg.Server->Password);
    if (cfg.Control) secrets.push_back(cfg.Control->EnrollToken);
    if (auto pass = Getenv("FERNHOLLOW_PASSPHRASE")) secrets.push_back(*pass);
    bundle.MaskValues(std::move(secrets));
    if (ag != nullptr) {
      bundle.Section("backups.json", [&]() -> Result<> {
        consoleBackend backend(std::shared_ptr<Agent>(ag, [](Agent*) {}));  // borrowed for the call
        auto statuses = backend.Statuses(ctx);
        if (!statuses) return statuses.error();
        bundle.JSON("backups.json", json::Encode(*statuses, json::kEmptyAsArray));
        json::Value history = json::Value::object();
        for (const auto& s : *statuses) {
          auto runs = backend.Runs(ctx, s.ID, 25);
          if (!runs) return runs.error();
          history[s.Name + " [" + s.ID + "]"] = json::Encode(*runs, json::kEmptyAsArray);
        }
        bundle.JSON("history.json", history);
        return {};
      });
    }
    auto logPath = opts.folder / (opts.base + ".log");
    auto crashPath = opts.folder / (opts.base + ".crash.log");
    bundle.Logs(PathToUtf8(logPath), PathToUtf8(crashPath), 3);
    // Kopia writes one log per command; the newest of each kind tell what it last did.
    bundle.NewestTails("kopia-logs/", PathToUtf8(eng->logDir()), kKopiaLogsInBundle);
    return bundle.Close();
  };
}

Result<std::vector<localapi::SavedSource>> setupBackend::SavedSources(const Context&) {
  auto list = loadConsoleSources(cfg);
  if (!list) return list.error();
  return toSavedSources(*list);
}

Result<std::vector<localapi::SavedSource>> setupBackend::SaveSelection(const Context&,
                                                                       const std::vector<selection::Source>& sel,
                                                                       const localapi::SaveOptions& opts) {
  auto list = sources.SaveOffline(sel, scheduleFrom(opts), fromFour(opts.Retention));
  if (!list) return list.error();
  return toSavedSources(*list);
}

Result<std::vector<localapi::SavedSource>> setupBackend::UpdateSource(const Context&, const std::string&,
                                                                      const localapi::SaveOptions&) {
  return Error(kConflictError, "this machine is not set up yet");
}

Result<std::vector<localapi::SavedSource>> setupBackend::DeleteSource(const Context&, const std::string&) {
  return Error(kConflictError, "this machine is not set up yet");
}

localapi::Ports setupConsoleDeps(const Config& cfg, std::string problem) {
  localapi::Ports p;
  p.saver = std::make_shared<setupBackend>(cfg);
  p.diagnose = diagnosticsFunc(nullptr, cfg);
  p.connection = connectionInfo(cfg);
  p.problem = [problem] { return problem; };
  return p;
}

localapi::Ports fullConsoleDeps(std::shared_ptr<Agent> ag) {
  auto backend = std::make_shared<consoleBackend>(ag);
  localapi::Ports p;
  p.caseSensitive = false;
  p.saver = backend;
  p.oper = backend;
  p.diagnose = diagnosticsFunc(ag.get(), ag->config());
  p.connection = connectionInfo(ag->config());
  // The console may outlive the agent by a request or two.
  p.update = [weak = std::weak_ptr<Agent>(ag)] {
    auto a = weak.lock();
    return a ? a->updateNotice() : std::optional<localapi::UpdateNotice>();
  };
  return p;
}

void announceConsole(const std::string& url) {
  LogInfof("Fernhollow: web console at {}", localapi::logSafeURL(url));
  std::cout << "Fernhollow console: " << url << std::endl;
}

}  // namespace fh::agent
