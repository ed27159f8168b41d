// A recording in-memory engine session for the tests of whatever drives the engine's ports.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/thread_group.h"
#include "engine/engine.h"

namespace fh::engine::fake {

// A snapshot the fake repository holds, with every entry inside it (paths relative to its root,
// folders included).
struct StoredSnapshot {
  core::Snapshot Snapshot;
  std::vector<core::DirEntry> Entries;
};

// A session that keeps its repository in memory. Backup calls play a script, one step per
// call; the catalogue answers from the stored snapshots; restores of a stored snapshot succeed
// unless told otherwise; maintenance and verification record their calls and answer as told.
// Every call is recorded. Thread-safe.
class Session final : public engine::Session {
 public:
  struct Step {
    std::vector<engine::Progress> Progress;  // sent in order, each taken in before the next
    engine::Outcome Result;
    // After the progress was taken in, wait for Resume or the end of the call's context;
    // when the context ends first, the result is the context's error of class "transient",
    // as the engine reports a backup it stopped.
    bool Hold = false;
  };

  ~Session() override;

  // ---- Backups ----
  // Appends a step; a Backup call past the end of the script fails "permanent".
  void Script(Step s);
  // The step of a failed backup of class `cls`; "unreachable" and "repository-missing" carry
  // the identity the engine gives those failures (engine::kConnectFailed, kRepositoryMissing).
  static Step Failure(std::string_view text, std::string_view cls);
  static Step Success(std::string snapshotID);

  std::vector<engine::BackupRequest> Requests() const;
  // Waits until Backup was called `n` times; false after a minute without.
  bool AwaitCalls(size_t n);
  // Waits until `n` held steps have had all their progress taken in by the caller; false
  // after a minute without (a test that hangs has failed).
  bool AwaitHeld(int n = 1);
  // Lets every held step, now and later, finish with its scripted result.
  void Resume();
  // Sends one more update from the held step, as a program printing a further progress line,
  // and returns once the caller has dealt with it; false when none was taken within a minute
  // (no step held, or its backup already ended).
  bool Update(const engine::Progress& p);

  // ---- Catalogue ----
  // Adds a snapshot to the repository.
  void Store(StoredSnapshot s);

  // ---- Restores ----
  // Replaces the default answer (success for a stored snapshot, a "permanent" failure for any
  // other) with `answer`, which runs on the restore's own thread with the call's context.
  void AnswerRestores(std::function<engine::Outcome(const Context&, const engine::RestoreRequest&)> answer);
  std::vector<engine::RestoreRequest> RestoreRequests() const;

  // ---- Upkeep ----
  void AnswerVerify(engine::VerifyReport report);
  std::vector<engine::MaintenanceRequest> MaintenanceRequests() const;
  int VerifyCalls() const;
  std::vector<engine::VerifyRequest> VerifyRequests() const;

  engine::Streams Backup(const Context& ctx, const engine::BackupRequest& req) override;
  fh::Result<std::vector<core::Snapshot>> ListSnapshots(const Context& ctx,
                                                        const engine::SourceFilter& filter) override;
  fh::Result<std::vector<core::DirEntry>> Browse(const Context& ctx, const std::string& snapshotID,
                                                 const std::string& dir) override;
  fh::Result<engine::SearchResult> Search(const Context& ctx, const engine::SearchRequest& req) override;
  engine::Streams Restore(const Context& ctx, const engine::RestoreRequest& req) override;
  // Not offered: retention is part of each backup's request.
  fh::Result<engine::PruneReport> ApplyRetention(const Context& ctx, const core::RetentionPolicy& policy) override;
  // Forgets the stored snapshots; an unknown identifier is an error and forgets nothing after it.
  fh::Result<> DeleteSnapshots(const Context& ctx, const std::vector<std::string>& ids) override;
  fh::Result<> Maintenance(const Context& ctx, const engine::MaintenanceRequest& req) override;
  // Answers the report given to AnswerVerify; a clean report of one check without one.
  fh::Result<engine::VerifyReport> Verify(const Context& ctx, const engine::VerifyRequest& req) override;
  fh::Result<> Close() override;

 private:
  void play(const Context& ctx, Step step, const engine::Streams& s);
  const StoredSnapshot* stored(std::string_view id) const;  // under mu_

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Step> script_;
  std::vector<engine::BackupRequest> requests_;
  int held_ = 0;
  bool resumed_ = false;
  std::deque<engine::Progress> updates_;  // for the held step to send
  size_t updatesSent_ = 0;
  std::vector<StoredSnapshot> snapshots_;
  std::function<engine::Outcome(const Context&, const engine::RestoreRequest&)> restoreAnswer_;
  std::vector<engine::RestoreRequest> restores_;
  std::optional<engine::VerifyReport> verifyAnswer_;
  std::vector<engine::MaintenanceRequest> maintenances_;
  std::vector<engine::VerifyRequest> verifies_;
  ThreadGroup workers_;  // backups and restores; joined on destruction
};

}  // namespace fh::engine::fake
