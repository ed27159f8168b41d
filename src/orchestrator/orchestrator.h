// One backup of one source, from the change check to the recorded result: attempts with
// back-off, live progress for the console, alerts and the change-journal cursor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "changedet/changedet.h"
#include "core/types.h"
#include "engine/engine.h"
#include "notify/notify.h"
#include "snapshot/snapshot.h"
#include "state/state.h"

namespace fh::orchestrator {

// The error of a run that ended because the agent was stopping (its context ended); the run's
// record carries the same words.
inline constexpr Sentinel kStopped{"the agent was stopped during this backup"};

// The error of an attempt whose progress stood still for the stall timeout and whose backup
// program was therefore ended; its text names the timeout.
inline constexpr Sentinel kStalled{"the backup made no progress; the backup program was stopped"};

// How long a backup may go without progress before it is stopped, unless configured.
inline constexpr Duration kDefaultStallTimeout = 15min;

// What the orchestrator is built from. The orchestrator shares ownership of every part and
// closes none of them: whoever opened the session and the store closes them after the last
// RunBackup has returned.
struct Deps {
  std::shared_ptr<engine::BackupPort> Session;    // the connected engine session's backups
  std::shared_ptr<snapshot::Provider> Snapshot;   // the shadow-copy provider (with its fallback)
  std::shared_ptr<state::StateStore> State;       // where runs and sources are saved
  std::shared_ptr<notify::Notifier> Notifier;     // where alerts go; may be null
  std::shared_ptr<changedet::Detector> Detector;  // may be null: every run is a full backup
  core::Throttle Throttle;                        // the throttle at start
  core::Compression Compression;                  // compression for every backup
  std::string ClientID;                           // this machine's client identifier; may be empty
};

// Attempts of one run: a retryable failure of attempt n waits backoff(n) before attempt n+1.
struct RetryConfig {
  int MaxAttempts = 5;
  Duration BaseDelay = 5s;
  Duration MaxDelay = 30min;
};

// Sizes in decimal units as a person reads them: "512 B", "1.5 kB", "3.2 GB".
std::string HumanBytes(int64_t n);

// BaseDelay × 2^(attempt−1), or MaxDelay when that is larger; attempt counts from 1.
Duration Backoff(const RetryConfig& cfg, int attempt);

// Live progress of one running backup.
struct RunProgress {
  std::string RunID;
  std::string SourceID;
  core::RunState Phase;
  double Percent = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  int64_t BytesUploaded = 0;
  Duration Remaining{0};
  Time StartedAt;
  Time UpdatedAt;
  bool operator==(const RunProgress&) const = default;
};

// The run as it was recorded last, and the error that ended it: none on success and when
// the source was unchanged.
struct [[nodiscard]] Outcome {
  core::Run Run;
  std::optional<Error> Err;
};

// Waits `d` or until `ctx` ends, whichever comes first.
using SleepFunc = std::function<void(const Context& ctx, Duration d)>;

// What tests and the benchmarks replace; the defaults are the agent's.
struct Options {
  RetryConfig Retry;
  SleepFunc Sleep;                     // empty: a wait that ends early when the context ends
  std::function<std::string()> NewID;  // empty: "run-<Unix nanoseconds of now>"
  fh::Clock* Clock = nullptr;          // null: the system clock; must outlive the orchestrator
  // An attempt whose progress has not changed for this long is stopped and fails "transient"
  // (retried like any transient failure); zero or less: never.
  Duration StallTimeout = kDefaultStallTimeout;
  // When the detector reports no change but the source's newest backup that ran the engine
  // finished this long ago or longer (or none is found), the backup runs anyway: a change that
  // kept a file's size and time is caught at least this often. Zero or less: never.
  Duration FullBackupEvery{};
};

// Carries backups of any number of sources at once, each on the caller's thread; one
// source must not have two RunBackup calls running at the same time (the agent's queue
// keeps one job per source). Every method is thread-safe.
class Orchestrator {
 public:
  explicit Orchestrator(Deps deps, Options opts = {});
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Backs up `src` through its first path. When the detector reports no change since the
  // source's cursor (and no full backup is due, see Options::FullBackupEvery), records a finished "SUCCEEDED" run
  // (attempt 0, pointing at the latest snapshot) without calling the engine, saves the new cursor and sends an "info"
  // notice. Otherwise records the run ("QUEUED", then per attempt "PREPARING", "RUNNING", "FINALIZING") and ends it
  // "SUCCEEDED" or "FAILED"; failures of a retryable class are retried after Backoff. Err is "create run: …" when the
  // record could not be created, the engine's error of the last attempt, or the context's error when it ended during a
  // back-off wait. The run's record is written even after ctx has ended; store and notifier
  // failures never fail a run.
  Outcome RunBackup(const Context& ctx, core::RunTrigger trigger, const core::Source& src);

  // The next attempt of any source runs with `t`.
  void SetThrottle(const core::Throttle& t);

  // The live progress of the source's running attempt; none while no attempt is running.
  std::optional<RunProgress> Progress(std::string_view sourceID) const;

  // Who owns the source's snapshots: the client identifier (the source's ID when the
  // machine has none), the source's ID and name.
  engine::SourceIdentity Identity(const core::Source& src) const;

 private:
  // One entry per source while one of its attempts runs.
  class liveProgress {
   public:
    explicit liveProgress(fh::Clock& now) : now_(now) {}
    void begin(const std::string& sourceID, const std::string& runID);
    void update(const std::string& sourceID, const engine::Progress& p);
    void end(const std::string& sourceID);
    std::optional<RunProgress> get(std::string_view sourceID) const;

   private:
    mutable std::mutex mu;
    std::map<std::string, RunProgress, std::less<>> m_;
    fh::Clock& now_;
  };

  struct ChangeCheck {
    bool unchanged = false;
    std::optional<int64_t> cursor;  // set when the detector answered
  };

  ChangeCheck detectChanges(const Context& ctx, const core::Source& src);
  bool fullBackupDue(const core::Source& src);
  Outcome recordNoChange(const Context& ctx, core::RunTrigger trigger, const core::Source& src, int64_t cursor);
  engine::Outcome attempt(const Context& ctx, core::Run& run, const core::Source& src);
  // Runs the engine's backup with live progress, ended early when it stalls.
  engine::Outcome runEngine(const Context& ctx, const core::Run& run, const core::Source& src,
                            const engine::BackupRequest& req);
  // Records the run's success and its figures; saves the change cursor when every file was saved.
  Outcome succeeded(core::Run run, const engine::Outcome& res, const core::Source& src, std::optional<int64_t> cursor);
  void save(core::Run& run);
  void finish(core::Run& run);
  Outcome stopped(core::Run run);
  void saveCursor(const core::Source& src, int64_t cursor);
  void alertFailure(const core::Source& src, const core::Run& run);
  void alertSkipped(const core::Source& src, const core::Run& run);
  core::Throttle currentThrottle() const;
  std::string clientID(const core::Source& src) const;
  Time now() const { return clock_.Now(); }

  const Deps deps_;
  const RetryConfig retry_;
  const Duration stallTimeout_;
  const Duration fullBackupEvery_;
  const SleepFunc sleep_;
  const std::function<std::string()> newID_;
  fh::Clock& clock_;
  mutable std::mutex tmu;
  core::Throttle throttle_;  // guarded by tmu
  liveProgress live_;
};

// An orchestrator with `opts`; without options, the agent's: 5 attempts, waits from 5
// seconds doubling up to 30 minutes, the system clock.
std::shared_ptr<Orchestrator> New(Deps deps, Options opts = {});

// The run's skipped-file detail: up to the first 20 listed files ("path: reason", or the
// path alone), then "... and N more" for the rest of SkippedCount; empty when nothing was
// skipped.
std::string SkippedDetail(const engine::Outcome& r);

}  // namespace fh::orchestrator
