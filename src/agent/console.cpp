/*
 * Connects the local web console to the agent. fullConsoleDeps and setupConsoleDeps fill the set
 * of ports the console calls: the first with a backend over a running Agent, the second with one
 * that has just a configuration and refuses to change or delete sources. The running backend
 * gathers its answers from the agent's store, scheduler, orchestrator and catalogue and converts
 * them to the localapi types. Saved sources are read from the console's own file, while the status
 * list is built from the sources the agent is running now.
 */
#include "agent/console.h"

#include <iostream>
#include <map>
#include <set>

#include "base/logger.h"
#include "base/netaddr.h"

namespace fh::agent {
namespace {

// The console knows four counts; a policy's Latest count, for one, is not passed on.
localapi::Retention fourCounts(const core::RetentionPolicy& r) {
  return {r.Hourly, r.Daily, r.Weekly, r.Monthly};
}

// Filled by position. The first and last of the six counts have no field in the console and become
// 0, so 24 hourly and 7 daily start the policy as {0, 24, 7, ...}.
core::RetentionPolicy fromFour(const localapi::Retention& r) {
  return {0, r.Hourly, r.Daily, r.Weekly, r.Monthly, 0};
}

// Only an empty cron is replaced by the default; catch-up and jitter are taken as given, zero
// included.
core::Schedule scheduleFrom(const localapi::SaveOptions& o) {
  return core::Schedule{o.Cron.empty() ? std::string(kDefaultConsoleCron) : o.Cron, o.Catchup, o.JitterSec};
}

// The last part of a path, with trailing slashes ignored: "/home/a/" gives "a", "/" stays "/", and
// an empty path gives ".". Only the forward slash separates parts, and a path without one is
// returned whole.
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

// The fraction is cut off, not rounded: 1.9 s becomes 1.
int64_t wholeSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// Lists the running sources, each once, with where it came from. The order is the configuration
// file's, then the console's, then whatever is left.
std::vector<ListedSource> listedSources(const Agent& ag, const std::vector<SourceConfig>& console) {
  std::map<std::string, SourceConfig> running;
  // Keyed by identifier for the lookups below; if two entries shared an ID, the first would be
  // kept.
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
  // Skips an identifier that is not running or is already listed, so the three passes below may
  // overlap. An ID found in both file and console keeps its place in the file's order but is
  // marked as the console's; one found in neither counts as coming from the policy.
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

// Shows the first path, or an empty one when a source has none. Catch-up and jitter are not
// carried over.
std::vector<localapi::SavedSource> toSavedSources(const std::vector<SourceConfig>& list) {
  std::vector<localapi::SavedSource> out;
  for (const auto& s : list) {
    out.push_back(
        {s.ID, s.Name, s.Paths.empty() ? "" : s.Paths[0], s.Exclude, s.Schedule.Cron, fourCounts(s.Retention)});
  }
  return out;
}

// Reads the saved file and not the running list, so it gives what is stored even if the agent is
// not running it.
Result<std::vector<localapi::SavedSource>> consoleBackend::SavedSources(const Context&) {
  auto list = loadConsoleSources(ag_.config());
  if (!list) return list.error();
  return toSavedSources(*list);
}

Result<std::vector<localapi::SavedSource>> consoleBackend::SaveSelection(const Context& ctx,
                                                                         const std::vector<selection::Source>& sel,
                                                                         const localapi::SaveOptions& opts) {
  // The extra patterns are added after each source's own, on a copy because the selection is
  // const. An absent list counts as no patterns.
  std::vector<std::string> extra = cleanPatterns(opts.Excludes.value_or(std::vector<std::string>{}));
  std::vector<selection::Source> withExtra = sel;
  for (auto& s : withExtra) s.Excludes.insert(s.Excludes.end(), extra.begin(), extra.end());
  // A selection saved without any retention count gets the console's default; UpdateSource below
  // passes the counts on as they are.
  core::RetentionPolicy retention = opts.Retention.Any() ? fromFour(opts.Retention) : kDefaultConsoleRetention;
  auto list = sources_.Save(ctx, withExtra, scheduleFrom(opts), retention);
  if (!list) return list.error();
  return toSavedSources(*list);
}

Result<std::vector<localapi::SavedSource>> consoleBackend::UpdateSource(const Context& ctx, const std::string& id,
                                                                        const localapi::SaveOptions& opts) {
  // Left empty when the request names no exclude list, so that Update can tell "not given" from
  // "given, but empty".
  std::optional<std::vector<std::string>> excludes;
  if (opts.Excludes) excludes = cleanPatterns(*opts.Excludes);
  auto list = sources_.Update(ctx, id, scheduleFrom(opts), fromFour(opts.Retention), excludes);
  if (!list) return list.error();
  return toSavedSources(*list);
}

Result<std::vector<localapi::SavedSource>> consoleBackend::DeleteSource(const Context& ctx, const std::string& id) {
  auto list = sources_.Delete(ctx, id);
  if (!list) return list.error();
  return toSavedSources(*list);
}

// Combines several sources of state for each listed source. Only a failure to read the console's
// sources fails the call; a missing scheduler, orchestrator or run just leaves its fields unset.
Result<std::vector<localapi::SourceStatus>> consoleBackend::Statuses(const Context& ctx) {
  auto saved = sharedConsoleSources(ag_.config());
  if (!saved) return saved.error();
  std::vector<ListedSource> listed = listedSources(ag_, **saved);
  // The identifiers are collected first so that the store is asked once and not once per source.
  std::vector<std::string> ids;
  ids.reserve(listed.size());
  for (const auto& l : listed) ids.push_back(l.source.ID);
  // One query for every source's latest run. As before, a source whose run cannot be read is
  // shown without one.
  auto latestRuns = ag_.deps().Store->LatestRuns(ctx, ids);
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
    // Without a scheduler, or when it has no next run for the source, NextRun keeps its default.
    if (ag_.deps().Scheduler) {
      if (auto next = ag_.deps().Scheduler->NextRun(s.ID); next.found) st.NextRun = next.at;
    }
    st.Overdue = ag_.isOverdue(s.ID);
    if (ag_.deps().Orchestrator) {
      if (auto p = ag_.deps().Orchestrator->Progress(s.ID)) {
        st.Progress = localapi::RunProgress{p->Phase.str(), p->Percent,       p->BytesDone,
                                            p->BytesTotal,  p->BytesUploaded, wholeSeconds(p->Remaining),
                                            p->StartedAt};
      }
    }
    // Stays null both when the query failed and when the source has no run, and HasRun is then
    // left unset. The pointer refers into latestRuns, which must not be changed while it is in
    // use.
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
  auto r = ag_.RunNow(ctx, sourceID);
  if (!r) return r.error();
  const std::string& o = r->str();
  // The outcome crosses over as text, so these four strings must mean the same in
  // localapi::RunOutcome. Anything else is reported as kUnknown.
  if (o == EnqueueOutcome::kQueued || o == EnqueueOutcome::kAlreadyQueued || o == EnqueueOutcome::kBusy ||
      o == EnqueueOutcome::kShuttingDown) {
    return localapi::RunOutcome(o);
  }
  return localapi::RunOutcome(localapi::RunOutcome::kUnknown);
}

Result<std::vector<localapi::Run>> consoleBackend::Runs(const Context& ctx, const std::string& sourceID, int limit) {
  auto runs = ag_.deps().Store->ListRuns(ctx, sourceID, limit);
  if (!runs) return runs.error();
  std::vector<localapi::Run> out;
  for (const auto& r : *runs) {
    // Filled by position, so the order here must follow the fields of localapi::Run.
    out.push_back({r.ID, r.State.str(), r.Trigger.str(), r.Attempt, r.SnapshotID, r.BytesUploaded, r.FilesNew,
                   r.ErrorClass.str(), r.ErrorDetail, r.FilesSkipped, r.SkippedDetail, r.StartedAt, r.FinishedAt});
  }
  return out;
}

Result<std::vector<localapi::Snapshot>> consoleBackend::Snapshots(const Context& ctx, const std::string& sourceID) {
  auto src = ag_.deps().Store->GetSource(ctx, sourceID);
  // Adds the identifier to the store's error, which tells the reader which backup was asked for.
  if (!src) return src.error().wrap(fmt::format("backup {:?}", sourceID));
  engine::SourceIdentity who = ag_.deps().Orchestrator->Identity(*src);
  // The empty filter asks for every source's snapshots, and Owns then picks this one's. The
  // catalogue's order is kept.
  auto all = ag_.deps().Catalogue->ListSnapshots(ctx, engine::SourceFilter{});
  if (!all) return all.error();
  std::vector<localapi::Snapshot> out;
  for (const auto& s : *all) {
    if (who.Owns(s)) out.push_back({s.ID, s.CreatedAt, s.SizeBytes, s.FileCount});
  }
  return out;
}

Result<std::vector<localapi::BrowseEntry>> consoleBackend::Browse(const Context& ctx, const std::string& snapshotID,
                                                                  const std::string& path) {
  auto entries = ag_.deps().Catalogue->Browse(ctx, snapshotID, path);
  if (!entries) return entries.error();
  std::vector<localapi::BrowseEntry> out;
  for (const auto& e : *entries) out.push_back(toBrowseEntry(e));
  return out;
}

Result<localapi::SearchResult> consoleBackend::Search(const Context& ctx, const std::string& snapshotID,
                                                      const std::string& query, int limit) {
  auto r = ag_.deps().Catalogue->Search(ctx, engine::SearchRequest{snapshotID, query, limit});
  if (!r) return r.error();
  localapi::SearchResult out;
  for (const auto& e : r->Entries) out.Entries.push_back(toBrowseEntry(e));
  // Lets the console tell a complete result from one that was cut short.
  out.Truncated = r->Truncated;
  return out;
}

Result<localapi::RestoreSummary> consoleBackend::Restore(const Context& ctx, const localapi::RestoreRequest& req,
                                                         const RestoreProgressFunc& progress) {
  return ag_.Restore(ctx, req, progress);
}

// Uses the saved connection over the file's. Without a control URL there is nothing to show. If
// the dial address splits into host and port, the host alone is given; otherwise the whole URL is
// kept.
std::optional<localapi::ConnectionInfo> connectionInfo(const Config& fileCfg) {
  Config cfg = applyConnection(fileCfg);
  if (!cfg.Control || cfg.Control->URL.empty()) return std::nullopt;
  std::string server = cfg.Control->URL;
  std::string addr = dialAddress(server);
  if (auto hp = SplitHostPort(addr)) server = std::move(hp->Host);
  return localapi::ConnectionInfo{server, cfg.Control->ClientID};
}

Result<std::vector<localapi::SavedSource>> setupBackend::SavedSources(const Context&) {
  auto list = loadConsoleSources(cfg_);
  if (!list) return list.error();
  return toSavedSources(*list);
}

Result<std::vector<localapi::SavedSource>> setupBackend::SaveSelection(const Context&,
                                                                       const std::vector<selection::Source>& sel,
                                                                       const localapi::SaveOptions& opts) {
  // There is no Agent at this stage, so the selection goes through SaveOffline.
  auto list = sources_.SaveOffline(sel, scheduleFrom(opts), fromFour(opts.Retention));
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

// Sets just the ports that work before set-up; the others keep their defaults. The problem text is
// copied into the closure, so it outlives this call.
localapi::Ports setupConsoleDeps(const Config& cfg, std::string problem) {
  localapi::Ports p;
  p.saver = std::make_shared<setupBackend>(cfg);
  p.connection = connectionInfo(cfg);
  p.problem = [problem] { return problem; };
  return p;
}

localapi::Ports fullConsoleDeps(std::shared_ptr<Agent> ag) {
  // One object serves both the saver and the operator port.
  auto backend = std::make_shared<consoleBackend>(ag);
  localapi::Ports p;
  p.caseSensitive = false;
  p.saver = backend;
  p.oper = backend;
  // Points at the agent's restore jobs but shares ownership of the agent itself, so the jobs
  // cannot be destroyed while this pointer is held.
  p.restores = std::shared_ptr<localapi::RestoreJobs>(ag, &ag->restores());
  // Worked out once here, so a later change to connection.json does not show in these ports.
  p.connection = connectionInfo(ag->config());
  // The console may outlive the agent by a request or two.
  p.update = [weak = std::weak_ptr<Agent>(ag)] {
    // The locked pointer keeps the agent alive for the length of the call; once it is gone, there
    // is no notice.
    auto a = weak.lock();
    return a ? a->updateNotice() : std::optional<localapi::UpdateNotice>();
  };
  return p;
}

// The log gets the URL through logSafeURL, standard output gets it in full. std::endl flushes, so
// the line appears at once even when output goes to a pipe.
void announceConsole(const std::string& url) {
  LogInfof("Fernhollow: web console at {}", localapi::logSafeURL(url));
  std::cout << "Fernhollow console: " << url << std::endl;
}

}  // namespace fh::agent
