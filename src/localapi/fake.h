// Recording stand-ins for the console's ports, for tests of the console and of its callers.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "localapi/records.h"

namespace fh::localapi::fake {

// Keeps saved backups in memory. Saving merges by root: a root saved again replaces its entry
// in place; each change starts from the list as the previous one left it (one lock around each
// read-change-write). Ids are "id:" + root. Thread-safe.
class Saver final : public SourceSaver {
 public:
  Result<std::vector<SavedSource>> SavedSources(const Context& ctx) override;
  Result<std::vector<SavedSource>> SaveSelection(const Context& ctx, const std::vector<selection::Source>& sources,
                                                 const SaveOptions& opts) override;
  Result<std::vector<SavedSource>> UpdateSource(const Context& ctx, const std::string& id,
                                                const SaveOptions& opts) override;
  Result<std::vector<SavedSource>> DeleteSource(const Context& ctx, const std::string& id) override;

  std::mutex mu;
  std::vector<SavedSource> saved;
  std::optional<Error> failSave;  // returned by SaveSelection when set
  std::vector<std::vector<selection::Source>> saveCalls;
  std::vector<SaveOptions> optionCalls;
};

// Answers with the records it holds and records what it was asked. Restore blocks until the test
// releases it (or the job is cancelled), reporting `restoreProgress` first. Thread-safe.
class Operator final : public localapi::Operator {
 public:
  Result<std::vector<SourceStatus>> Statuses(const Context& ctx) override;
  Result<RunOutcome> RunNow(const Context& ctx, const std::string& sourceID) override;
  Result<std::vector<Run>> Runs(const Context& ctx, const std::string& sourceID, int limit) override;
  Result<std::vector<Snapshot>> Snapshots(const Context& ctx, const std::string& sourceID) override;
  Result<std::vector<BrowseEntry>> Browse(const Context& ctx, const std::string& snapshotID,
                                          const std::string& path) override;
  Result<SearchResult> Search(const Context& ctx, const std::string& snapshotID, const std::string& query,
                              int limit) override;
  Result<RestoreSummary> Restore(const Context& ctx, const RestoreRequest& req,
                                 const RestoreProgressFunc& progress) override;
  // Pausing sets `pausedUntil` to `now` + length (or fails with `pauseErr`); resuming clears it.
  Result<Time> Pause(const Context& ctx, Duration length) override;
  Result<> Resume(const Context& ctx) override;
  std::optional<Time> PausedUntil(const Context& ctx) override;
  Duration StatusMaxAge() const override { return statusMaxAge; }

  // Lets every waiting and future Restore return `result`.
  void ReleaseRestores(Result<> result);
  // Blocks until `n` restores have started.
  void AwaitRestores(int n);

  std::mutex mu;
  std::vector<SourceStatus> statuses;
  std::optional<Error> statusErr;
  int statusCalls = 0;
  Duration statusMaxAge = Duration::zero();
  std::map<std::string, Result<RunOutcome>> runNow;  // by id; missing ids: not found
  std::vector<std::string> runNowCalls;
  std::vector<Run> runs;
  std::vector<std::pair<std::string, int>> runsCalls;
  std::vector<Snapshot> snapshots;
  std::vector<BrowseEntry> browse;
  std::vector<std::pair<std::string, std::string>> browseCalls;
  SearchResult search;
  std::vector<std::tuple<std::string, std::string, int>> searchCalls;
  std::optional<RestoreProgress> restoreProgress;
  RestoreSummary restoreSummary;  // what a released restore reports when it succeeds
  std::vector<RestoreRequest> restoreCalls;
  bool holdAfterCancel = false;              // a cancelled Restore still waits for ReleaseRestores
  Time now = Time::FromUnix(1'700'000'000);  // the time pauses are counted from
  std::optional<Time> pausedUntil;
  std::optional<Error> pauseErr;
  std::vector<Duration> pauseCalls;
  int resumeCalls = 0;

 private:
  std::condition_variable_any cv_;
  std::optional<Result<>> restoreResult_;
  int restoresStarted_ = 0;
};

class Setuper final : public localapi::Setuper {
 public:
  Result<SetupResult> Setup(const Context& ctx, const SetupRequest& req) override;
  std::mutex mu;
  Result<SetupResult> result = SetupResult{};
  std::vector<SetupRequest> calls;
};

class Discoverer final : public localapi::Discoverer {
 public:
  Result<std::vector<DiscoveredServer>> Discover(const Context& ctx) override;
  Result<std::vector<DiscoveredServer>> result = std::vector<DiscoveredServer>{};
};

}  // namespace fh::localapi::fake
