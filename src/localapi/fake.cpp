/*
 * Answers the console's port calls from fields a test fills in, and records many of the calls for
 * it to check. Saver also applies changes to its stored list, so later calls see them. Restore is
 * the one call built to block: AwaitRestores waits until enough have started, and ReleaseRestores
 * stores the verdict that lets them return. Where a class has a mu, a test that touches its fields
 * while calls run must hold it.
 */
#include "localapi/fake.h"

#include <algorithm>

namespace fh::localapi::fake {

Result<std::vector<SavedSource>> Saver::SavedSources(const Context&) {
  std::lock_guard lock(mu);
  return saved;
}

Result<std::vector<SavedSource>> Saver::SaveSelection(const Context&, const std::vector<selection::Source>& sources,
                                                      const SaveOptions& opts) {
  std::lock_guard lock(mu);
  // Recorded before failSave is looked at, so a refused save still shows up in both call lists.
  saveCalls.push_back(sources);
  optionCalls.push_back(opts);
  if (failSave) return *failSave;
  // Excludes come from the source here, not from opts, and a root given twice in one call ends up
  // with the later entry.
  for (const auto& s : sources) {
    SavedSource entry{"id:" + s.Root, s.Root, s.Root, s.Excludes, opts.Cron, opts.Retention};
    auto it = std::find_if(saved.begin(), saved.end(), [&](const SavedSource& e) { return e.ID == entry.ID; });
    if (it != saved.end()) {
      *it = entry;
    } else {
      saved.push_back(entry);
    }
  }
  return saved;
}

Result<std::vector<SavedSource>> Saver::UpdateSource(const Context&, const std::string& id, const SaveOptions& opts) {
  std::lock_guard lock(mu);
  optionCalls.push_back(opts);
  for (auto& e : saved) {
    if (e.ID != id) continue;
    e.Cron = opts.Cron;
    e.Retention = opts.Retention;
    // Cron and retention are overwritten each time, but absent excludes leave the old ones; a
    // present empty list clears them.
    if (opts.Excludes) e.Excludes = *opts.Excludes;
    return saved;
  }
  return Error(kNotFoundError, fmt::format("backup {} not found", Quote(id)));
}

Result<std::vector<SavedSource>> Saver::DeleteSource(const Context&, const std::string& id) {
  std::lock_guard lock(mu);
  auto n = std::erase_if(saved, [&](const SavedSource& e) { return e.ID == id; });
  if (n == 0) return Error(kNotFoundError, fmt::format("backup {} not found", Quote(id)));
  return saved;
}

Result<std::vector<SourceStatus>> Operator::Statuses(const Context&) {
  std::lock_guard lock(mu);
  ++statusCalls;
  if (statusErr) return *statusErr;
  return statuses;
}

Result<RunOutcome> Operator::RunNow(const Context&, const std::string& sourceID) {
  std::lock_guard lock(mu);
  runNowCalls.push_back(sourceID);
  auto it = runNow.find(sourceID);
  if (it == runNow.end()) return Error(kNotFoundError, fmt::format("agent: source {} not found", Quote(sourceID)));
  return it->second;
}

Result<std::vector<Run>> Operator::Runs(const Context&, const std::string& sourceID, int limit) {
  std::lock_guard lock(mu);
  // The limit is recorded but not applied: the test gets back every run it put in.
  runsCalls.emplace_back(sourceID, limit);
  return runs;
}

Result<std::vector<Snapshot>> Operator::Snapshots(const Context&, const std::string& sourceID) {
  std::lock_guard lock(mu);
  // One fixed id triggers the not-found answer; other ids share the same snapshot list.
  if (sourceID == "missing") return Error(kNotFoundError, "state: record not found").wrap("backup \"missing\"");
  return snapshots;
}

Result<std::vector<BrowseEntry>> Operator::Browse(const Context&, const std::string& snapshotID,
                                                  const std::string& path) {
  std::lock_guard lock(mu);
  browseCalls.emplace_back(snapshotID, path);
  return browse;
}

Result<SearchResult> Operator::Search(const Context&, const std::string& snapshotID, const std::string& query,
                                      int limit) {
  std::lock_guard lock(mu);
  searchCalls.emplace_back(snapshotID, query, limit);
  return search;
}

Result<Time> Operator::Pause(const Context&, Duration length) {
  std::lock_guard lock(mu);
  pauseCalls.push_back(length);
  // A refused pause leaves pausedUntil as it was. Otherwise, with the default now, a pause of one
  // hour ends at 1'700'003'600.
  if (pauseErr) return *pauseErr;
  pausedUntil = now.Add(length);
  return *pausedUntil;
}

Result<> Operator::Resume(const Context&) {
  std::lock_guard lock(mu);
  ++resumeCalls;
  pausedUntil.reset();
  return {};
}

std::optional<Time> Operator::PausedUntil(const Context&) {
  std::lock_guard lock(mu);
  return pausedUntil;
}

Result<RestoreSummary> Operator::Restore(const Context& ctx, const RestoreRequest& req,
                                         const RestoreProgressFunc& progress) {
  std::optional<RestoreProgress> report;
  {
    std::lock_guard lock(mu);
    restoreCalls.push_back(req);
    report = restoreProgress;
  }
  // Called without mu, so the callback may use this fake again without deadlock. It runs before
  // the count below rises, so once AwaitRestores(1) returns, the first report has been delivered.
  if (report && progress) progress(*report);
  std::unique_lock lock(mu);
  ++restoresStarted_;
  cv_.notify_all();
  // Waits for the test's verdict; a cancelled job returns what the test releases, so a test can
  // make the port report success after the cancellation.
  auto released = [&] { return restoreResult_.has_value(); };
  if (holdAfterCancel) {
    cv_.wait(lock, released);
  } else {
    ctx.Wait(cv_, lock, released);
  }
  // The verdict is checked before the context, so a released restore reports it even when its job
  // was cancelled too.
  if (restoreResult_) {
    if (!*restoreResult_) return restoreResult_->error();
    return restoreSummary;
  }
  if (auto e = ctx.Err(); !e) return e.error();
  return Error("fake restore ended without a verdict");
}

void Operator::ReleaseRestores(Result<> result) {
  std::lock_guard lock(mu);
  restoreResult_ = std::move(result);
  cv_.notify_all();
}

void Operator::AwaitRestores(int n) {
  std::unique_lock lock(mu);
  // Counts restores since construction, finished ones included, so waiting for a further one needs
  // a higher n.
  cv_.wait(lock, [&] { return restoresStarted_ >= n; });
}

Result<SetupResult> Setuper::Setup(const Context&, const SetupRequest& req) {
  std::lock_guard lock(mu);
  calls.push_back(req);
  return result;
}

Result<std::vector<DiscoveredServer>> Discoverer::Discover(const Context&) {
  return result;
}

}  // namespace fh::localapi::fake
