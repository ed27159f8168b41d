#include "agent/agent.h"

#include <algorithm>

#include "base/logger.h"
#include "reswindow/reswindow.h"
#include "scheduler/cron.h"

namespace fh::agent {

Agent::Agent(Config c, Deps deps, Clock& clk)
    : cfg(std::move(c)),
      d(std::move(deps)),
      clock(clk),
      jobs(std::max<size_t>(8, cfg.Sources.size())),
      reachGate(reach::DefaultBackoff, &clk) {
  if (cfg.Reliability) reliability = *cfg.Reliability;
  timerThread = std::jthread([this] { timerLoop(timerCtx); });
}

Agent::~Agent() {
  timerCtx.Cancel();
  {
    std::lock_guard lock(tmu);
    tcv.notify_all();
  }
}

void Agent::notify(const Context& ctx, const notify::Event& e) {
  if (d.Notifier) (void)d.Notifier->Notify(ctx, e);
}

std::string Agent::serverURL() const {
  return cfg.Server ? cfg.Server->URL : "";
}

Result<> Agent::Start(const Context& ctx) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([this, ctx] { worker(ctx); });
  auto stopWorkers = [&] {
    {
      std::lock_guard lock(mu);
      closing = true;
      jobs.Close();
    }
    threads.clear();  // joins the workers and loops
  };
  if (auto r = reconcileNow(ctx); !r) {
    stopWorkers();
    return r;
  }
  catchup(ctx);
  bool verifyCron = cfg.Reliability && cfg.Reliability->Verify && !cfg.Reliability->Verify->FullVerifyCron.empty();
  if (d.Control || verifyCron) threads.emplace_back([this, ctx] { verifyLoop(ctx); });
  Result<> result = d.Scheduler->Start(
      ctx, [this](const Context& c, const std::string& id, core::RunTrigger t) { fire(c, id, std::move(t)); });
  stopWorkers();
  return result;
}

EnqueueOutcome Agent::enqueue(const std::string& id, const core::RunTrigger& trigger) {
  std::lock_guard lock(mu);
  if (closing) return EnqueueOutcome::kShuttingDown;
  if (inflight.contains(id)) return EnqueueOutcome::kAlreadyQueued;
  inflight.insert(id);
  if (jobs.TrySend(job{id, trigger})) return EnqueueOutcome::kQueued;
  inflight.erase(id);
  return EnqueueOutcome::kBusy;
}

Result<EnqueueOutcome> Agent::RunNow(const Context& ctx, const std::string& id) {
  if (!d.Store->GetSource(ctx, id)) return Errorf("source {:?} not found", id);
  EnqueueOutcome o = enqueue(id, core::RunTrigger::kManual);
  if (o == EnqueueOutcome::kBusy) return Error(kBusy);
  if (o == EnqueueOutcome::kShuttingDown) return Error(kShuttingDown);
  return o;
}

void Agent::fire(const Context&, const std::string& id, core::RunTrigger trigger) {
  (void)enqueue(id, trigger);
}

void Agent::worker(const Context& ctx) {
  // Runs until the queue is closed and drained; jobs left after a stop end quickly because
  // the store and the orchestrator fail on the ended context.
  Context forever = Context::Background();
  while (auto j = jobs.Recv(forever)) {
    runOrDefer(ctx, j->sourceID, j->trigger);
    std::lock_guard lock(mu);
    inflight.erase(j->sourceID);
  }
}

void Agent::runOrDefer(const Context& ctx, const std::string& id, const core::RunTrigger& trigger) {
  auto src = d.Store->GetSource(ctx, id);
  if (!src) return;  // removed since the job was queued
  auto [allowed, reason] = allowRun(trigger);
  if (!allowed) {
    notify(ctx, {"", notify::Severity::kInfo, "Backup deferred", src->Name + ": " + reason});
    scheduleRetryIn(id, trigger, deferInterval);
    return;
  }
  if (deferUnreachable(ctx, id, trigger, src->Name)) return;
  orchestrator::Outcome out = d.Orchestrator->RunBackup(ctx, trigger, *src);
  reportRun(*src, out.Run);
  observeReach(id, trigger, out.Run);
  if (out.Run.State == core::RunState::kSucceeded) {
    maybeMaintain(ctx);
    maybeVerify(ctx);
  }
}

std::pair<bool, std::string> Agent::allowRun(const core::RunTrigger& trigger) {
  if (trigger == core::RunTrigger::kManual) return {true, ""};
  core::Reliability rel = currentReliability();
  if (!rel.Windows) return {true, ""};
  PowerState power = acPower();
  reswindow::Conditions c{power.onAC, power.known, false, false};
  if (rel.Windows->RequireServerReachable && !serverURL().empty()) {
    c.ServerReachable = reachable(serverURL());
    c.ReachChecked = true;
  }
  auto decision = reswindow::Allow(clock.Now(), *rel.Windows, c);
  return {decision.allowed, decision.reason};
}

bool Agent::deferUnreachable(const Context& ctx, const std::string& id, const core::RunTrigger& trigger,
                             const std::string& name) {
  reach::BlockState b = reachGate.Blocked();
  if (b.blocked) {
    noteDeferred(ctx, name, b.cause, b.retryAfter);
    scheduleRetryIn(id, trigger, b.retryAfter.Sub(clock.Now()));
    return true;
  }
  std::string addr = serverURL();
  if (reachGate.Failures() > 0 && !addr.empty() && !reachable(addr)) {
    Error err = Errorf("cannot reach the backup server at {}: no answer on a TCP connect", addr);
    Duration delay = reachGate.Unreachable(addr, err);
    noteDeferred(ctx, name, err, clock.Now().Add(delay));
    scheduleRetryIn(id, trigger, delay);
    return true;
  }
  return false;
}

bool Agent::observeReach(const std::string& id, const core::RunTrigger& trigger, const core::Run& run) {
  if (run.State == core::RunState::kSucceeded) {
    reachGate.Reachable();
    return false;
  }
  std::string addr = serverURL();
  std::optional<Error> err;
  if (run.ErrorClass == core::ErrorClass::kUnreachable) {
    err = Errorf("cannot reach the backup server at {}: {}", addr, run.ErrorDetail);
  } else if (run.ErrorClass == core::ErrorClass::kRepositoryMissing) {
    err = Errorf("the backup server at {} is not serving this machine's repository: {}", addr, run.ErrorDetail);
  } else {
    return false;
  }
  scheduleRetryIn(id, trigger, reachGate.Unreachable(addr, *err));
  return true;
}

void Agent::noteDeferred(const Context& ctx, const std::string& name, const std::optional<Error>& err, Time next) {
  if (!d.Notifier) return;
  std::string detail = name;
  if (err) detail += ": " + err->message();
  detail = fmt::format("{} (next attempt {})", detail, FormatRFC3339(next.Local()));
  notify(ctx, {"", notify::Severity::kInfo, "Backup waiting for the server", detail});
}

void Agent::scheduleRetryIn(const std::string& id, const core::RunTrigger& trigger, Duration delay) {
  if (delay.count() < 0) delay = Duration(0);
  std::lock_guard lock(tmu);
  timers.emplace(clock.Now().Add(delay), job{id, trigger});
  tcv.notify_all();
}

void Agent::timerLoop(const Context& ctx) {
  std::unique_lock lock(tmu);
  while (!ctx.Done()) {
    Time until = timers.empty() ? Time() : timers.begin()->first;
    size_t pending = timers.size();
    Time first = until;
    // Wakes when a timer is due, or when an earlier one was added.
    clock.WaitUntil(ctx, tcv, lock, until, [&] {
      return ctx.Done() || timers.size() != pending || (!timers.empty() && timers.begin()->first != first);
    });
    Time now = clock.Now();
    while (!timers.empty() && !(now < timers.begin()->first)) {
      job j = timers.begin()->second;
      timers.erase(timers.begin());
      lock.unlock();
      (void)enqueue(j.sourceID, j.trigger);  // after the agent closed this adds nothing
      lock.lock();
    }
  }
}

void Agent::reportRun(const core::Source& src, const core::Run& run) {
  if (!d.Control) return;
  // Its own deadline, not the agent's context: a report still goes out while the agent stops.
  Context ctx = Context::Background().WithTimeout(reportTimeout);
  if (auto r = d.Control(ctx, src, run); !r) {
    notify(Context::Background(), {"", notify::Severity::kMedium, "control-plane report failed", r.error().message()});
  }
}

void Agent::maybeMaintain(const Context& ctx) {
  if (maintenanceInterval.count() <= 0) return;
  {
    std::lock_guard lock(mmu);
    Time now = clock.Now();
    if (!lastMaint.IsZero() && now.Sub(lastMaint) < maintenanceInterval) return;
    lastMaint = now;  // set first, so a failed maintenance also waits a whole interval
  }
  if (auto r = d.Session->Maintenance(ctx, engine::MaintenanceRequest{true, true}); !r) {
    Logf("Fernhollow: repository maintenance failed: {}", r.error().message());
  }
}

void Agent::maybeVerify(const Context& ctx) {
  core::Reliability rel = currentReliability();
  if (!rel.Verify || rel.Verify->AfterBackupSample <= 0) return;
  auto r = d.Session->Verify(ctx, engine::VerifyRequest{"", rel.Verify->AfterBackupSample});
  reportVerify(ctx, "post-backup verify", r);
}

void Agent::reportVerify(const Context& ctx, const std::string& label, const Result<engine::VerifyReport>& r) {
  if (!r) {
    Logf("Fernhollow: {} errored: {}", label, r.error().message());
  } else if (r->OK) {
    Logf("Fernhollow: {} ok ({} objects checked)", label, r->Checked);
  } else {
    notify(ctx, {"", notify::Severity::kHigh, "Repository verification FAILED",
                 fmt::format("{}: {} corrupt object(s)", label, r->Corrupt.size())});
  }
}

void Agent::verifyLoop(const Context& ctx) {
  while (!ctx.Done()) {
    core::Reliability rel = currentReliability();
    std::string expr = rel.Verify ? rel.Verify->FullVerifyCron : "";
    Time now = clock.Now();
    auto next = expr.empty() ? Result<scheduler::NextTime>(scheduler::NextTime{})
                             : scheduler::NextAfter(core::Schedule{expr, false, 0}, now);
    if (expr.empty() || !next || !next->found) {
      if (!clock.Sleep(ctx, verifyPollInterval)) return;
      continue;
    }
    if (!clock.Sleep(ctx, std::max(Duration(0), next->at.Sub(now)))) return;
    auto r = d.Session->Verify(ctx, engine::VerifyRequest{"", 1.0});
    reportVerify(ctx, "scheduled full verify", r);
  }
}

void Agent::catchup(const Context& ctx) {
  Time now = clock.Now();
  for (const SourceConfig& s : currentSnapshot()) {
    auto latest = d.Store->LatestRun(ctx, s.ID);
    if (!latest) continue;
    bool overdue = true;
    if (*latest && (*latest)->State == core::RunState::kSucceeded) {
      const core::Run& run = **latest;
      Time ref = run.FinishedAt.IsZero() ? run.StartedAt : run.FinishedAt;
      auto next = scheduler::NextAfter(s.Schedule, ref.Local());
      overdue = next && next->found && !(now < next->at);
    }
    if (!overdue) continue;
    notify(ctx, {"", notify::Severity::kInfo, "Catch-up backup queued", s.Name});
    (void)enqueue(s.ID, core::RunTrigger::kCatchup);
  }
}

core::Reliability Agent::currentReliability() const {
  std::lock_guard lock(rmu);
  return reliability;
}

void Agent::applyReliability(const Context&) {
  // Without a control plane the configuration file's block is the only source of settings.
  core::Reliability resolved = cfg.Reliability.value_or(core::Reliability{});
  {
    std::lock_guard lock(rmu);
    reliability = resolved;
  }
  if (d.Orchestrator) d.Orchestrator->SetThrottle(resolved.Throttle.value_or(core::Throttle{}));
}

std::vector<SourceConfig> Agent::effectiveSources(const Context&) {
  return cfg.Sources;
}

std::vector<SourceConfig> Agent::desiredSources(const Context& ctx) {
  std::vector<SourceConfig> out = effectiveSources(ctx);
  auto saved = loadConsoleSources(cfg);
  if (!saved) {
    Logf("Fernhollow: could not load console sources: {}", saved.error().message());
    return out;
  }
  out.insert(out.end(), saved->begin(), saved->end());
  return out;
}

Result<> Agent::reconcileNow(const Context& ctx) {
  return reconcile(ctx, desiredSources(ctx));
}

Result<> Agent::reconcile(const Context& ctx, const std::vector<SourceConfig>& sources) {
  std::lock_guard lock(smu);
  std::map<std::string, SourceConfig> next;
  for (const SourceConfig& s : sources) next[s.ID] = s;  // a later duplicate replaces an earlier one
  for (const auto& [id, s] : next) {
    core::Source rec = toSource(s, clock.Now());
    if (auto stored = d.Store->GetSource(ctx, id)) {
      rec.LastUSN = stored->LastUSN;
      rec.CreatedAt = stored->CreatedAt;
    }
    if (auto r = d.Store->UpsertSource(ctx, rec); !r) return r.error().wrap(fmt::format("upsert source {:?}", id));
    if (auto r = d.Scheduler->Add(scheduler::Job{id, s.Schedule}); !r) {
      return r.error().wrap(fmt::format("schedule source {:?}", id));
    }
  }
  for (const auto& [id, s] : current) {
    if (!next.contains(id)) (void)d.Scheduler->Remove(id);
  }
  current = std::move(next);
  applyReliability(ctx);
  return {};
}

std::vector<SourceConfig> Agent::currentSnapshot() const {
  std::lock_guard lock(smu);
  std::vector<SourceConfig> out;
  for (const auto& [id, s] : current) out.push_back(s);
  return out;
}

}  // namespace fh::agent
