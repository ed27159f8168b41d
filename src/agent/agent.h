// The agent while connected to a repository: the job queue, its two workers, run gates,
// follow-up work after each run, and the sources registered with the scheduler.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent/config.h"
#include "agent/overdue.h"
#include "agent/probes.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/string_enum.h"
#include "control/control.h"
#include "core/types.h"
#include "engine/engine.h"
#include "localapi/records.h"
#include "localapi/restore_jobs.h"
#include "notify/notify.h"
#include "orchestrator/orchestrator.h"
#include "reach/reach.h"
#include "scheduler/scheduler.h"
#include "state/state.h"

namespace fh::agent {

inline constexpr Sentinel kBusy{"agent: all backup workers are busy and the queue is full", ErrorKind::kUnavailable};
inline constexpr Sentinel kShuttingDown{"agent: shutting down", ErrorKind::kUnavailable};
inline constexpr Sentinel kReopenRequested{"agent: reopen requested"};

// What happened to a job offered to the queue (the console's words).
class EnqueueOutcome : public StringEnum<EnqueueOutcome> {
 public:
  using StringEnum::StringEnum;
  static constexpr std::string_view kQueued = "queued";
  static constexpr std::string_view kAlreadyQueued = "already-queued";
  static constexpr std::string_view kBusy = "busy";
  static constexpr std::string_view kShuttingDown = "shutting-down";
};

// The agent's side of the backup server's control plane: run reports, this machine's policy
// and the versions the server knows. Calls may come from several threads at once.
class ControlPlane {
 public:
  virtual ~ControlPlane() = default;
  virtual Result<> ReportRun(const Context& ctx, const control::RunSummary& s) = 0;
  // Found is false when the server holds no policy for this machine (not an error).
  virtual Result<control::PolicyAnswer> GetPolicy(const Context& ctx) = 0;
  virtual Result<control::VersionResponse> Versions(const Context& ctx, const std::string& ownVersion) = 0;
};

// The control plane reached through `client`.
std::shared_ptr<ControlPlane> clientControl(std::shared_ptr<const control::Client> client);

// When the policy refresh after the round due at `due`, which ended at `now`, is due: one
// `period` plus `extra` later, or at once (a time not after `now`) when that has passed; the
// rounds after it that also fell due meanwhile are dropped.
Time nextRefreshRound(Time due, Time now, Duration period, Duration extra);

// The summary a finished run is reported as.
control::RunSummary runSummary(const core::Source& src, const core::Run& run);

// The policy's sources as the agent's own, in the policy's order and unchanged; a source that
// lists several paths is logged, since only its first path is backed up.
std::vector<SourceConfig> policySources(const std::vector<control::PolicySource>& list);

// The two sentences of the update notice, and where the second one points.
inline constexpr std::string_view kDownloadPage = "https://fernhollow.example/download";
// The notice for this build (`own`) given the server's and the newest known version; none when
// neither is newer than this build.
std::optional<localapi::UpdateNotice> updateNoticeFor(const std::string& server, const std::string& latest,
                                                      const std::string& own);

struct Deps {
  // The engine session's ports the agent uses itself; backups go through the orchestrator.
  std::shared_ptr<engine::CataloguePort> Catalogue;  // for the console's snapshot pages
  std::shared_ptr<engine::RestorePort> Restore;      // for the console's restores
  std::shared_ptr<engine::UpkeepPort> Upkeep;        // for verification and maintenance
  std::shared_ptr<state::StateStore> Store;
  std::shared_ptr<scheduler::Scheduler> Scheduler;
  std::shared_ptr<orchestrator::Orchestrator> Orchestrator;
  std::shared_ptr<notify::Notifier> Notifier;
  std::shared_ptr<ControlPlane> Control;  // absent: no control plane, or it could not be opened
};

// The signal a console sends to have the agent closed and opened again.
using ReopenChannel = Channel<std::monostate>;

class Agent {
 public:
  // Nothing starts until Start. The clock times deferrals, retries, the pause's end and the
  // verification schedule, which all run as one-shot jobs on deps.Scheduler: it must be the
  // scheduler's clock, and it must outlive the agent.
  Agent(Config cfg, Deps deps, Clock& clock = SystemClock());
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs until ctx ends: two workers, the first reconciliation (its error ends Start at
  // once), the catch-up, then the scheduler, whose loop also runs the agent's one-shot jobs
  // (retries, the pause's end, overdue checks, the full verification's times). When it
  // returns, no thread of the agent is left and its one-shot jobs are cancelled. Call once.
  Result<> Start(const Context& ctx);
  // Reads the saved pause ahead of Start (which otherwise does it), so that the console's first
  // answers already show it. Later calls do nothing.
  void LoadSavedPause(const Context& ctx) { loadPause(ctx); }
  // Queues a manual run. Errors: "source %q not found" (kNotFoundError), kBusy, kShuttingDown.
  Result<EnqueueOutcome> RunNow(const Context& ctx, const std::string& id);
  // The scheduler's callback.
  void fire(const Context& ctx, const std::string& id, core::RunTrigger trigger);

  // Sources: the policy's (or, without one, the configuration's) followed by the console's,
  // written to the store and registered with the scheduler (serialised by smu). Thread-safe.
  Result<> reconcile(const Context& ctx, const std::vector<SourceConfig>& sources);
  Result<> reconcileNow(const Context& ctx);
  std::vector<SourceConfig> effectiveSources(const Context& ctx);
  struct FetchedPolicy {
    std::vector<control::PolicySource> sources;
    std::optional<core::Reliability> reliability;
    bool found = false;
  };
  // This machine's policy; not found without a control plane, when the server has none, and
  // (logged) when it cannot be asked.
  FetchedPolicy fetchPolicy(const Context& ctx);
  std::vector<SourceConfig> desiredSources(const Context& ctx);
  std::vector<SourceConfig> currentSnapshot() const;
  // Whether the last look at the sources found a policy, which then replaced the file's.
  bool policyInForce() const { return usesPolicy_.load(); }

  // Marks each source whose last successful backup (or, when it never had one, its creation)
  // is older than its overdue limit, and alerts once for each that became overdue.
  void checkOverdue(const Context& ctx);
  bool isOverdue(const std::string& id) const { return overdue_.Contains(id); }

  // Pauses scheduled backups until now + `length` (whole seconds), replacing a pause in force;
  // the end is kept in the state database. Returns the end.
  Result<Time> Pause(const Context& ctx, Duration length);
  // Ends the pause at once and queues the runs it held back. Without a pause it does nothing.
  Result<> Resume(const Context& ctx);
  // The end of the pause in force; none when backups are not paused.
  std::optional<Time> PausedUntil() const;

  core::Reliability currentReliability() const;
  // The policy's reliability block when it has one, else the configuration file's.
  core::Reliability resolveReliability(const Context& ctx);
  void applyReliability(const Context& ctx);

  // Asks the control plane which versions it knows; a failure keeps the last answer.
  void refreshVersions(const Context& ctx);
  // The update notice for the versions last heard of; none without one newer than this build.
  std::optional<localapi::UpdateNotice> updateNotice() const;
  // Reconciles and refreshes the versions every policyRefresh plus a fresh random part of up
  // to refreshSpread of it, until ctx ends; the first round comes that long after the start.
  // A round that overruns leaves at most one pending round, taken at once.
  void refreshLoop(const Context& ctx);

  // Restores a snapshot, or the selected paths of it, into a folder, with a log line at its start
  // and one at its end; blocks until it ends, which ending ctx hastens.
  Result<localapi::RestoreSummary> Restore(const Context& ctx, const localapi::RestoreRequest& req,
                                           const localapi::Operator::RestoreProgressFunc& progress);
  // The console's restore jobs, each running Restore. Start cancels them and waits for them
  // before it returns, so none outlasts the agent's store and session; later jobs are refused.
  localapi::RestoreJobs& restores() { return restoreJobs_; }

  void setReopen(std::shared_ptr<ReopenChannel> ch) { reopen_ = std::move(ch); }
  std::shared_ptr<ReopenChannel> reopenChannel() const { return reopen_; }
  const Config& config() const { return cfg_; }
  const Deps& deps() const { return d_; }
  Clock& clockSource() const { return clock_; }

  // Probes and intervals; tests replace them before Start.
  std::function<PowerState()> acPower = onACPower;
  std::function<MeteredState()> metered = onMeteredNetwork;
  std::function<bool(const std::string& url)> reachable = [](const std::string& url) { return dialReachable(url); };
  Duration deferInterval = 5min;
  Duration maintenanceInterval = 24h;
  Duration reportTimeout = 10s;
  Duration overdueCheckInterval = 10min;  // zero: only when checkOverdue is called
  Duration policyRefresh = 5min;          // zero: no refresh loop
  double refreshSpread = 0.1;             // most of policyRefresh added at random to each wait
  std::string ownVersion;                 // this build's version
  // A fraction in [0, 1) for the refresh spread.
  std::function<double()> random;
  reach::Gate& gate() { return reachGate_; }

 private:
  struct job {
    std::string sourceID;
    core::RunTrigger trigger;
    bool fullVerify = false;  // the scheduled full verification, not a source's backup
  };

  EnqueueOutcome enqueue(const std::string& id, const core::RunTrigger& trigger);
  // enqueue for the agent's own jobs (schedules, retries, catch-up): a job that finds no
  // room is logged as an error, never dropped without a word.
  void offer(const std::string& id, const core::RunTrigger& trigger);
  void worker(const Context& ctx);
  // True when it ran a backup that succeeded: maintenance and verification follow.
  // A run the source's job recorded, kept for the server's report.
  struct RecordedRun {
    core::Source source;
    core::Run run;
  };
  // `recorded` is set whenever a run was recorded; `released` when the job already let go of
  // its source (held back for a pause).
  bool runOrDefer(const Context& ctx, const std::string& id, const core::RunTrigger& trigger,
                  std::optional<RecordedRun>& recorded, bool& released);
  std::pair<bool, std::string> allowRun(const core::RunTrigger& trigger);
  bool deferUnreachable(const Context& ctx, const std::string& id, const core::RunTrigger& trigger,
                        const std::string& name);
  // After a run that failed because the server did not answer or does not serve this machine's
  // repository: holds the gate back, schedules the retry and returns true.
  bool observeReach(const std::string& id, const core::RunTrigger& trigger, const orchestrator::Outcome& out);
  void noteDeferred(const Context& ctx, const std::string& name, const std::optional<Error>& err, Time next);
  void scheduleRetryIn(const std::string& id, const core::RunTrigger& trigger, Duration d);
  void reportRun(const core::Source& src, const core::Run& run);
  void maybeMaintain(const Context& ctx);
  void maybeVerify(const Context& ctx);
  // Plans the next full verification from the expression in force, unless one is planned for
  // the same expression. Does nothing outside Start.
  void planVerify();
  // The verification's one-shot job: plans the next one and hands this one to the workers.
  void queueFullVerify();
  // The scheduled full verification; runs on a worker.
  void fullVerify(const Context& ctx);
  void planOverdueCheck(Time at);
  void planPauseEnd(Time until);
  // Cancels the agent's one-shot jobs on the scheduler.
  void cancelOwnJobs();
  void reportVerify(const Context& ctx, const std::string& label, const Result<engine::VerifyReport>& r);
  void catchup(const Context& ctx);
  void notify(const Context& ctx, const notify::Event& e);
  std::string serverURL() const;
  // Reads the saved pause; one that ended while the agent was stopped is cleared.
  void loadPause(const Context& ctx);
  // True when a scheduled job was held back for the pause (the source then runs once at its end).
  bool deferForPause(const Context& ctx, const std::string& id, const std::string& name);
  // Clears the pause (when `onlyIfEnded`, only one whose end has come), records that, logs it
  // and queues each held-back source once, as a catch-up run.
  Result<> endPause(const Context& ctx, bool onlyIfEnded);

  const Config cfg_;
  const Deps d_;
  Clock& clock_;
  Channel<job> jobs_;
  std::mutex mu;  // inflight, closing, sending to and closing the queue
  std::set<std::string> inflight_;
  bool closing_ = false;
  reach::Gate reachGate_;
  std::shared_ptr<ReopenChannel> reopen_;
  mutable std::mutex rmu;
  core::Reliability reliability_;
  mutable std::mutex smu;
  std::map<std::string, SourceConfig> current_;
  std::mutex mmu;
  Time lastMaint_;
  mutable std::mutex vmu;
  control::VersionResponse versions_;
  OverdueSet overdue_;
  std::atomic<bool> usesPolicy_{false};
  std::atomic<bool> started_{false};  // Start is past the catch-up: verifications may be planned
  bool maintLoaded_ = false;          // lastMaint was read from the state database

  // Serialises pausing and resuming with the writes of the saved pause; taken before tmu.
  std::mutex pmu_;
  // Guards the pause and what the agent has planned on the scheduler.
  mutable std::mutex tmu;
  Time pausedUntil_;                // zero: not paused
  std::set<std::string> heldBack_;  // sources whose scheduled run waits for the pause's end
  bool pauseLoaded_ = false;        // the saved pause was read (guarded by pmu)
  uint64_t retrySeq_ = 0;
  std::set<std::string> retryIDs_;  // the retries planned and not yet run
  std::string verifyExpr_;          // the expression the planned verification was planned from
  bool verifyPlanned_ = false;
  bool verifyBusy_ = false;  // a full verification is queued or running

  // Last: destroyed first, so its jobs end while everything they use is still here.
  localapi::RestoreJobs restoreJobs_{
      [this](const Context& ctx, const localapi::RestoreRequest& req,
             const localapi::Operator::RestoreProgressFunc& progress) { return Restore(ctx, req, progress); },
      clock_};
};

}  // namespace fh::agent
