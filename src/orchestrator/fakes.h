// Recording stand-ins for the orchestrator's parts (engine session, snapshot provider,
// change detector, notifier), for the tests of the orchestrator and of whatever drives it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "changedet/changedet.h"
#include "engine/engine.h"
#include "notify/notify.h"
#include "snapshot/snapshot.h"

namespace fh::orchestrator::fakes {

// A session whose Backup calls play a script, one step per call, and record their requests.
// Every other operation fails with "fake session: not supported". Thread-safe.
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

  engine::Streams Backup(const Context& ctx, const engine::BackupRequest& req) override;
  fh::Result<engine::PruneReport> ApplyRetention(const Context&, const core::RetentionPolicy&) override;
  fh::Result<std::vector<core::DirEntry>> Browse(const Context&, const std::string&, const std::string&) override;
  fh::Result<> Close() override;
  fh::Result<> DeleteSnapshots(const Context&, const std::vector<std::string>&) override;
  fh::Result<std::vector<core::Snapshot>> ListSnapshots(const Context&, const engine::SourceFilter&) override;
  fh::Result<> Maintenance(const Context&, const engine::MaintenanceRequest&) override;
  engine::Streams Restore(const Context&, const engine::RestoreRequest&) override;
  fh::Result<engine::SearchResult> Search(const Context&, const engine::SearchRequest&) override;
  fh::Result<engine::VerifyReport> Verify(const Context&, const engine::VerifyRequest&) override;

 private:
  void play(const Context& ctx, Step step, const engine::Streams& s);

  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Step> script;
  std::vector<engine::BackupRequest> requests;
  int held = 0;
  bool resumed = false;
  std::deque<engine::Progress> updates;  // for the held step to send
  size_t updatesSent = 0;
  std::vector<std::jthread> workers;
};

// A provider that hands back the first path as the root, can be told to fail, and counts
// its snapshots and releases. Thread-safe.
class Provider final : public snapshot::Provider {
 public:
  // The next `n` Snapshot calls fail with `err`.
  void FailNext(int n, Error err);
  int Taken() const;
  int Released() const;
  // Releases whose context had already ended when Release was called.
  int ReleasedWithEndedContext() const;

  bool Available(const Context&) override { return true; }
  fh::Result<std::unique_ptr<snapshot::Snapshot>> Snapshot(const Context& ctx,
                                                           const std::vector<std::string>& paths) override;

 private:
  friend class shot;
  mutable std::mutex mu;
  int failures = 0;
  std::optional<Error> failure;
  int taken = 0;
  int released = 0;
  int releasedEnded = 0;
};

// A detector that answers every call with one scripted answer and records what it was asked.
class Detector final : public changedet::Detector {
 public:
  struct Call {
    std::string Root;
    int64_t Cursor = 0;
  };
  explicit Detector(fh::Result<changedet::Result> answer) : answer(std::move(answer)) {}
  std::vector<Call> Calls() const;

  bool Available(const Context&, std::string_view) override { return true; }
  fh::Result<changedet::Result> Changes(const Context& ctx, std::string_view root, int64_t cursor) override;

 private:
  mutable std::mutex mu;
  const fh::Result<changedet::Result> answer;
  std::vector<Call> calls;
};

// Records every event; answers with `Fail` when set.
class Notifier final : public notify::Notifier {
 public:
  std::optional<Error> Fail;
  std::vector<notify::Event> Events() const;
  fh::Result<> Notify(const Context& ctx, const notify::Event& e) override;

 private:
  mutable std::mutex mu;
  std::vector<notify::Event> events;
};

}  // namespace fh::orchestrator::fakes
