// The agent while connected to a repository: the job queue, its two workers, run gates,
// follow-up work after each run, and the sources registered with the scheduler.
#pragma once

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
#include "agent/probes.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/string_enum.h"
#include "core/types.h"
#include "engine/engine.h"
#include "notify/notify.h"
#include "orchestrator/orchestrator.h"
#include "reach/reach.h"
#include "scheduler/scheduler.h"
#include "state/state.h"

namespace fh::agent {

inline constexpr Sentinel kBusy{"agent: all backup workers are busy and the queue is full"};
inline constexpr Sentinel kShuttingDown{"agent: shutting down"};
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

// Reports a finished run to the control plane; empty when the machine has none.
using ReportFunc = std::function<Result<>(const Context& ctx, const core::Source& src, const core::Run& run)>;

struct Deps {
  std::shared_ptr<engine::Session> Session;
  std::shared_ptr<state::StateStore> Store;
  std::shared_ptr<scheduler::Scheduler> Scheduler;
  std::shared_ptr<orchestrator::Orchestrator> Orchestrator;
  std::shared_ptr<notify::Notifier> Notifier;
  ReportFunc Control;
};

// The signal a console sends to have the agent closed and opened again.
using ReopenChannel = Channel<std::monostate>;

class Agent {
 public:
  // Nothing starts until Start. The clock times deferrals, retries and the verification
  // loop; it must outlive the agent.
  Agent(Config cfg, Deps deps, Clock& clock = SystemClock());
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs until ctx ends: two workers, the first reconciliation (its error ends Start at
  // once), the catch-up, the verification loop, then the scheduler. Call once.
  Result<> Start(const Context& ctx);
  // Queues a manual run. Errors: "source %q not found", kBusy, kShuttingDown.
  Result<EnqueueOutcome> RunNow(const Context& ctx, const std::string& id);
  // The scheduler's callback.
  void fire(const Context& ctx, const std::string& id, core::RunTrigger trigger);

  // Sources: the combined list of the configuration and the console, written to the store
  // and registered with the scheduler (serialised by smu). Thread-safe.
  Result<> reconcile(const Context& ctx, const std::vector<SourceConfig>& sources);
  Result<> reconcileNow(const Context& ctx);
  std::vector<SourceConfig> effectiveSources(const Context& ctx);
  std::vector<SourceConfig> desiredSources(const Context& ctx);
  std::vector<SourceConfig> currentSnapshot() const;

  core::Reliability currentReliability() const;
  void applyReliability(const Context& ctx);

  void setReopen(std::shared_ptr<ReopenChannel> ch) { reopen = std::move(ch); }
  std::shared_ptr<ReopenChannel> reopenChannel() const { return reopen; }
  const Config& config() const { return cfg; }
  const Deps& deps() const { return d; }

  // Probes and intervals; tests replace them before Start.
  std::function<PowerState()> acPower = onACPower;
  std::function<bool(const std::string& url)> reachable = [](const std::string& url) { return dialReachable(url); };
  Duration deferInterval = 5min;
  Duration verifyPollInterval = 1min;
  Duration maintenanceInterval = 24h;
  Duration reportTimeout = 10s;
  reach::Gate& gate() { return reachGate; }

 private:
  struct job {
    std::string sourceID;
    core::RunTrigger trigger;
  };

  EnqueueOutcome enqueue(const std::string& id, const core::RunTrigger& trigger);
  void worker(const Context& ctx);
  void runOrDefer(const Context& ctx, const std::string& id, const core::RunTrigger& trigger);
  std::pair<bool, std::string> allowRun(const core::RunTrigger& trigger);
  bool deferUnreachable(const Context& ctx, const std::string& id, const core::RunTrigger& trigger,
                        const std::string& name);
  bool observeReach(const std::string& id, const core::RunTrigger& trigger, const core::Run& run);
  void noteDeferred(const Context& ctx, const std::string& name, const std::optional<Error>& err, Time next);
  void scheduleRetryIn(const std::string& id, const core::RunTrigger& trigger, Duration d);
  void reportRun(const core::Source& src, const core::Run& run);
  void maybeMaintain(const Context& ctx);
  void maybeVerify(const Context& ctx);
  void verifyLoop(const Context& ctx);
  void reportVerify(const Context& ctx, const std::string& label, const Result<engine::VerifyReport>& r);
  void catchup(const Context& ctx);
  void notify(const Context& ctx, const notify::Event& e);
  std::string serverURL() const;
  void timerLoop(const Context& ctx);

  const Config cfg;
  const Deps d;
  Clock& clock;
  Channel<job> jobs;
  std::mutex mu;  // inflight, closing, sending to and closing the queue
  std::set<std::string> inflight;
  bool closing = false;
  reach::Gate reachGate;
  std::shared_ptr<ReopenChannel> reopen;
  mutable std::mutex rmu;
  core::Reliability reliability;
  mutable std::mutex smu;
  std::map<std::string, SourceConfig> current;
  std::mutex mmu;
  Time lastMaint;

  // One-shot retry timers, fired on one thread of the agent's own.
  std::mutex tmu;
  std::condition_variable_any tcv;
  std::multimap<Time, job> timers;
  Context timerCtx = Context::Background().WithCancel();
  std::jthread timerThread;
};

}  // namespace fh::agent
