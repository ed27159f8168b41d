#include "agent/agent.h"

#include <algorithm>
#include <limits>

#include "base/heap.h"
#include "base/jitter.h"
#include "base/logger.h"
#include "buildinfo/buildinfo.h"
#include "notify/notify.h"
#include "reswindow/reswindow.h"
#include "scheduler/cron.h"

namespace fh::agent {

Agent::Agent(Config c, Deps deps, Clock& clk)
    : cfg_(std::move(c)),
      d_(std::move(deps)),
      clock_(clk),
      // A source has at most one job queued or running, so the queue never holds more jobs
      // than the agent has sources (file, console and policy ones alike): it needs no limit
      // of its own, and no job of a source is refused for room.
      jobs_(std::numeric_limits<size_t>::max()),
      reachGate_(reach::DefaultBackoff, &clk) {
  if (cfg_.Reliability) reliability_ = *cfg_.Reliability;
  if (auto d = policyRefreshOf(cfg_)) policyRefresh = *d;
  ownVersion = buildinfo::Get().Version;
  random = [] { return std::chrono::duration<double>(Jitter(1s)).count(); };
}

Agent::~Agent() {
  // The scheduler may outlive the agent; none of its jobs may call into a gone agent.
  cancelOwnJobs();
}

void Agent::notify(const Context& ctx, const notify::Event& e) {
  if (d_.Notifier) (void)d_.Notifier->Notify(ctx, e);
}

std::string Agent::serverURL() const {
  return cfg_.Server ? cfg_.Server->URL : "";
}

Result<> Agent::Start(const Context& ctx) {
  loadPause(ctx);  // before the catch-up, which a pause holds back like any scheduled run
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([this, ctx] { worker(ctx); });
  auto stopWorkers = [&] {
    {
      std::lock_guard lock(mu);
      closing_ = true;
      jobs_.Close();
    }
    threads.clear();  // joins the workers and loops
    // Retries, the pause's end and the checks belong to this run of the agent only.
    started_ = false;
    cancelOwnJobs();
    restoreJobs_.Close();
  };
  if (auto r = reconcileNow(ctx); !r) {
    stopWorkers();
    return r;
  }
  refreshVersions(ctx);
  catchup(ctx);
  started_ = true;
  planOverdueCheck(clock_.Now());  // the first check comes as soon as the scheduler runs
  planVerify();
  if (d_.Control && policyRefresh > Duration::zero()) threads.emplace_back([this, ctx] { refreshLoop(ctx); });
  ReturnFreeHeap();  // what reading the configuration, the state and the sources left free
  Result<> result = d_.Scheduler->Start(
      ctx, [this](const Context& c, const std::string& id, core::RunTrigger t) { fire(c, id, std::move(t)); });
  stopWorkers();
  return result;
}

EnqueueOutcome Agent::enqueue(const std::string& id, const core::RunTrigger& trigger) {
  std::lock_guard lock(mu);
  if (closing_) return EnqueueOutcome::kShuttingDown;
  if (inflight_.contains(id)) return EnqueueOutcome::kAlreadyQueued;
  inflight_.insert(id);
  if (jobs_.TrySend(job{id, trigger})) return EnqueueOutcome::kQueued;
  inflight_.erase(id);
  return EnqueueOutcome::kBusy;
}

Result<EnqueueOutcome> Agent::RunNow(const Context& ctx, const std::string& id) {
  if (auto src = d_.Store->GetSource(ctx, id); !src) {
    if (src.error().is(state::kNotFound)) return Error(kNotFoundError, fmt::format("source {:?} not found", id));
    return src.error().wrap(fmt::format("source {:?}", id));
  }
  EnqueueOutcome o = enqueue(id, core::RunTrigger::kManual);
  if (o == EnqueueOutcome::kBusy) return Error(kBusy);
  if (o == EnqueueOutcome::kShuttingDown) return Error(kShuttingDown);
  return o;
}

void Agent::fire(const Context&, const std::string& id, core::RunTrigger trigger) {
  offer(id, trigger);
}

void Agent::offer(const std::string& id, const core::RunTrigger& trigger) {
  if (enqueue(id, trigger) == EnqueueOutcome::kBusy) {
    LogErrorf("Fernhollow: {} backup of {:?} dropped: the job queue is full", trigger.str(), id);
  }
}

void Agent::worker(const Context& ctx) {
  // Runs until the queue is closed and drained; jobs left after a stop end quickly because
  // the store and the orchestrator fail on the ended context.
  Context forever = Context::Background();
  while (auto j = jobs_.Recv(forever)) {
    if (j->fullVerify) {
      fullVerify(ctx);
      continue;
    }
    std::optional<RecordedRun> recorded;
    bool released = false;
    bool succeeded = runOrDefer(ctx, j->sourceID, j->trigger, recorded, released);
    if (!released) {
      // The source's job ends with its recorded run: a run asked for while the server hears
      // of it or the repository's maintenance follows is queued, not answered
      // "already-queued" and lost.
      std::lock_guard lock(mu);
      inflight_.erase(j->sourceID);
    }
    if (recorded) reportRun(recorded->source, recorded->run);
    if (succeeded) {
      maybeMaintain(ctx);
      maybeVerify(ctx);
    }
  }
}

bool Agent::runOrDefer(const Context& ctx, const std::string& id, const core::RunTrigger& trigger,
                       std::optional<RecordedRun>& recorded, bool& released) {
  auto src = d_.Store->GetSource(ctx, id);
  if (!src) {
    if (src.error().is(state::kNotFound)) return false;  // removed since the job was queued
    if (ctx.Done()) return false;                        // stopping: the store refuses every call now
    // The source is still wanted; the store failing now says nothing about it later.
    scheduleRetryIn(id, trigger, deferInterval);
    LogWarnf("Fernhollow: {} backup of {:?} postponed by {}: {}", trigger.str(), id, FormatDuration(deferInterval),
             src.error().wrap("read source").message());
    return false;
  }
  if (trigger != core::RunTrigger::kManual && deferForPause(ctx, id, src->Name)) {
    released = true;
    return false;
  }
  auto [allowed, reason] = allowRun(trigger);
  if (!allowed) {
    notify(ctx, {"", notify::Severity::kInfo, "Backup deferred", src->Name + ": " + reason});
    scheduleRetryIn(id, trigger, deferInterval);
    return false;
  }
  if (deferUnreachable(ctx, id, trigger, src->Name)) return false;
  orchestrator::Outcome out = d_.Orchestrator->RunBackup(ctx, trigger, *src);
  observeReach(id, trigger, out);
  bool succeeded = out.Run.State == core::RunState::kSucceeded;
  recorded = RecordedRun{std::move(*src), std::move(out.Run)};
  return succeeded;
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
  if (rel.Windows->NotOnMetered) {
    MeteredState m = metered();
    c.Metered = m.metered;
    c.MeteredKnown = m.known;
  }
  auto decision = reswindow::Allow(clock_.Now(), *rel.Windows, c);
  return {decision.allowed, decision.reason};
}

bool Agent::deferUnreachable(const Context& ctx, const std::string& id, const core::RunTrigger& trigger,
                             const std::string& name) {
  reach::BlockState b = reachGate_.Blocked();
  if (b.blocked) {
    noteDeferred(ctx, name, b.cause, b.retryAfter);
    scheduleRetryIn(id, trigger, b.retryAfter.Sub(clock_.Now()));
    return true;
  }
  std::string addr = serverURL();
  if (reachGate_.Failures() > 0 && !addr.empty() && !reachable(addr)) {
    Error err = Errorf("cannot reach the backup server at {}: no answer on a TCP connect", addr);
    Duration delay = reachGate_.Unreachable(addr, err);
    noteDeferred(ctx, name, err, clock_.Now().Add(delay));
    scheduleRetryIn(id, trigger, delay);
    return true;
  }
  return false;
}

bool Agent::observeReach(const std::string& id, const core::RunTrigger& trigger, const orchestrator::Outcome& out) {
  if (out.Run.State == core::RunState::kSucceeded) {
    reachGate_.Reachable();
    return false;
  }
  if (!out.Err) return false;
  std::string addr = serverURL();
  std::optional<Error> err;
  if (out.Err->is(engine::kUnreachable)) {
    err = *out.Err;  // its words name the server already
  } else if (out.Err->is(engine::kConnectFailed)) {
    err = out.Err->wrap(engine::kUnreachable, fmt::format("cannot reach the backup server at {}", addr));
  } else if (out.Err->is(engine::kRepositoryMissing)) {
    err = out.Err->wrap(fmt::format("the backup server at {} is not serving this machine's repository", addr));
  } else {
    return false;
  }
  scheduleRetryIn(id, trigger, reachGate_.Unreachable(addr, *err));
  return true;
}

void Agent::noteDeferred(const Context& ctx, const std::string& name, const std::optional<Error>& err, Time next) {
  if (!d_.Notifier) return;
  std::string detail = name;
  if (err) detail += ": " + err->message();
  detail = fmt::format("{} (next attempt {})", detail, FormatRFC3339(next.Local()));
  notify(ctx, {"", notify::Severity::kInfo, "Backup waiting for the server", detail});
}

namespace {
// The agent's own one-shot jobs on the scheduler. A retry's id ends in a sequence number: a
// source may wait for more than one (a deferred scheduled run and a deferred manual one).
constexpr std::string_view kRetryJob = "agent.retry.";
constexpr std::string_view kPauseEndJob = "agent.pause-end";
constexpr std::string_view kOverdueJob = "agent.overdue-check";
constexpr std::string_view kFullVerifyJob = "agent.full-verify";
}  // namespace

void Agent::scheduleRetryIn(const std::string& id, const core::RunTrigger& trigger, Duration delay) {
  if (delay.count() < 0) delay = Duration(0);
  if (!d_.Scheduler) return;
  std::lock_guard lock(tmu);
  std::string key = fmt::format("{}{}", kRetryJob, ++retrySeq_);
  retryIDs_.insert(key);
  d_.Scheduler->Once(key, clock_.Now().Add(delay), [this, key, id, trigger](const Context&) {
    {
      std::lock_guard lock(tmu);
      retryIDs_.erase(key);
    }
    offer(id, trigger);  // after the agent closed this adds nothing
  });
}

void Agent::planOverdueCheck(Time at) {
  if (!d_.Scheduler || overdueCheckInterval <= Duration::zero()) return;
  d_.Scheduler->Once(std::string(kOverdueJob), at, [this](const Context& ctx) {
    // Planned before the check, so the time the check takes does not move the next one.
    planOverdueCheck(clock_.Now().Add(overdueCheckInterval));
    checkOverdue(ctx);
  });
}

void Agent::planPauseEnd(Time until) {
  if (!d_.Scheduler) return;
  d_.Scheduler->Once(std::string(kPauseEndJob), until, [this](const Context& ctx) {
    if (auto r = endPause(ctx, true); !r) {
      LogWarnf("Fernhollow: could not record the end of the pause: {}", notify::OneLine(r.error().message()));
    }
  });
}

void Agent::cancelOwnJobs() {
  if (!d_.Scheduler) return;
  std::set<std::string> retries;
  {
    std::lock_guard lock(tmu);
    retries.swap(retryIDs_);
    verifyPlanned_ = false;
  }
  for (const std::string& key : retries) d_.Scheduler->Cancel(key);
  for (std::string_view key : {kPauseEndJob, kOverdueJob, kFullVerifyJob}) d_.Scheduler->Cancel(key);
}

namespace {
// The state-database setting holding the end of the pause as an RFC 3339 time; empty when
// backups are not paused.
constexpr std::string_view kPausedUntil = "pause.until";
}  // namespace

void Agent::loadPause(const Context& ctx) {
  if (!d_.Store) return;
  std::lock_guard plock(pmu_);
  if (pauseLoaded_) return;
  pauseLoaded_ = true;
  auto v = d_.Store->GetSetting(ctx, kPausedUntil);
  if (!v) {
    LogWarnf("Fernhollow: could not read the pause: {}", notify::OneLine(v.error().message()));
    return;
  }
  if (!*v || (*v)->empty()) return;
  auto t = ParseRFC3339(**v);
  if (t && clock_.Now() < *t) {
    {
      std::lock_guard lock(tmu);
      pausedUntil_ = *t;
      planPauseEnd(*t);
    }
    LogInfof("Fernhollow: backups stay paused until {}", FormatRFC3339(t->Local()));
    return;
  }
  // Ended while the agent was stopped (or unreadable): scheduled backups run again.
  if (auto r = d_.Store->PutSetting(ctx, kPausedUntil, ""); !r) {
    LogWarnf("Fernhollow: could not clear the ended pause: {}", notify::OneLine(r.error().message()));
  }
  if (t) {
    LogInfof("Fernhollow: the pause ended at {} while the agent was stopped; backups resumed",
             FormatRFC3339(t->Local()));
  } else {
    LogWarnf("Fernhollow: the saved pause {:?} is not a time; backups resumed", **v);
  }
}

Result<Time> Agent::Pause(const Context& ctx, Duration length) {
  if (length <= Duration::zero()) return Error("pause: the length must be positive");
  std::lock_guard plock(pmu_);
  Time until = clock_.Now().Add(length).Truncate(std::chrono::seconds(1));
  if (d_.Store) {
    if (auto r = d_.Store->PutSetting(ctx, kPausedUntil, FormatRFC3339(until)); !r) {
      return r.error().wrap("record the pause");
    }
  }
  {
    std::lock_guard lock(tmu);
    pausedUntil_ = until;
    planPauseEnd(until);  // replaces the end of the pause it replaces
  }
  LogInfof("Fernhollow: backups paused until {}", FormatRFC3339(until.Local()));
  return until;
}

Result<> Agent::Resume(const Context& ctx) {
  return endPause(ctx, false);
}

Result<> Agent::endPause(const Context& ctx, bool onlyIfEnded) {
  std::lock_guard plock(pmu_);
  std::set<std::string> held;
  {
    std::lock_guard lock(tmu);
    if (pausedUntil_.IsZero()) return {};
    if (onlyIfEnded && clock_.Now() < pausedUntil_) return {};  // extended meanwhile
    pausedUntil_ = Time();
    held.swap(heldBack_);
    if (d_.Scheduler) d_.Scheduler->Cancel(kPauseEndJob);
  }
  Result<> recorded;
  if (d_.Store) recorded = d_.Store->PutSetting(ctx, kPausedUntil, "");
  if (onlyIfEnded) {
    LogInfof("Fernhollow: the pause has ended; backups resumed");
  } else {
    LogInfof("Fernhollow: backups resumed");
  }
  for (const std::string& id : held) offer(id, core::RunTrigger::kCatchup);
  if (!recorded) return recorded.error().wrap("record the end of the pause");
  return {};
}

std::optional<Time> Agent::PausedUntil() const {
  std::lock_guard lock(tmu);
  if (pausedUntil_.IsZero() || !(clock_.Now() < pausedUntil_)) return std::nullopt;
  return pausedUntil_;
}

bool Agent::deferForPause(const Context& ctx, const std::string& id, const std::string& name) {
  Time until;
  bool first = false;
  {
    // The job lets go of its source as the source joins the held-back ones: a resume from
    // here on finds the source free and queues its run, rather than joining this job just
    // as it ends and losing the run.
    std::scoped_lock lock(mu, tmu);
    if (pausedUntil_.IsZero() || !(clock_.Now() < pausedUntil_)) return false;
    until = pausedUntil_;
    first = heldBack_.insert(id).second;
    inflight_.erase(id);
  }
  // One notice per source and pause: later ticks join the run already waiting for the end.
  if (first) {
    notify(ctx, {"", notify::Severity::kInfo, "Backup deferred",
                 fmt::format("{}: backups are paused until {}", name, FormatRFC3339(until.Local()))});
  }
  return true;
}

void Agent::reportRun(const core::Source& src, const core::Run& run) {
  if (!d_.Control) return;
  // Its own deadline, not the agent's context: a report still goes out while the agent stops.
  Context ctx = Context::Background().WithTimeout(reportTimeout);
  if (auto r = d_.Control->ReportRun(ctx, runSummary(src, run)); !r) {
    notify(Context::Background(), {"", notify::Severity::kMedium, "control-plane report failed", r.error().message()});
  }
}

namespace {
// The state-database setting holding when full maintenance last started, as
// "<RFC 3339 time> full".
constexpr std::string_view kLastMaintenance = "maintenance.last";
}  // namespace

void Agent::maybeMaintain(const Context& ctx) {
  if (maintenanceInterval.count() <= 0) return;
  {
    std::lock_guard lock(mmu);
    // A restart does not repeat the maintenance an earlier run of the agent did.
    if (!maintLoaded_ && d_.Store) {
      maintLoaded_ = true;
      if (auto v = d_.Store->GetSetting(ctx, kLastMaintenance); v && *v) {
        auto text = std::string_view(**v);
        if (auto t = ParseRFC3339(text.substr(0, text.find(' '))); t) lastMaint_ = *t;
      }
    }
    Time now = clock_.Now();
    if (!lastMaint_.IsZero() && now.Sub(lastMaint_) < maintenanceInterval && !(now < lastMaint_)) return;
    lastMaint_ = now;  // set first, so a failed maintenance also waits a whole interval
    if (d_.Store) {
      if (auto r = d_.Store->PutSetting(ctx, kLastMaintenance, FormatRFC3339(now) + " full"); !r) {
        LogWarnf("Fernhollow: could not record the maintenance time: {}", notify::OneLine(r.error().message()));
      }
    }
  }
  if (auto r = d_.Upkeep->Maintenance(ctx, engine::MaintenanceRequest{true, true}); !r) {
    if (ctx.Done()) {
      LogInfof("Fernhollow: repository maintenance stopped because the agent is stopping");
    } else {
      LogErrorf("Fernhollow: repository maintenance failed: {}", notify::OneLine(r.error().message()));
    }
  }
}

void Agent::maybeVerify(const Context& ctx) {
  core::Reliability rel = currentReliability();
  if (!rel.Verify || rel.Verify->AfterBackupSample <= 0) return;
  auto r = d_.Upkeep->Verify(ctx, engine::VerifyRequest{"", rel.Verify->AfterBackupSample});
  reportVerify(ctx, "post-backup verify", r);
}

void Agent::reportVerify(const Context& ctx, const std::string& label, const Result<engine::VerifyReport>& r) {
  if (!r) {
    LogErrorf("Fernhollow: {} errored: {}", label, notify::OneLine(r.error().message()));
  } else if (r->OK) {
    LogInfof("Fernhollow: {} ok ({} objects checked)", label, r->Checked);
  } else {
    notify(ctx, {"", notify::Severity::kHigh, "Repository verification FAILED",
                 fmt::format("{}: {} corrupt object(s)", label, r->Corrupt.size())});
  }
}

void Agent::planVerify() {
  if (!d_.Scheduler || !started_) return;
  core::Reliability rel = currentReliability();
  std::string expr = rel.Verify ? rel.Verify->FullVerifyCron : "";
  std::lock_guard lock(tmu);
  // An unchanged expression keeps its planned time: planned afresh from the present, a
  // reconciliation just before that time would skip it.
  if (verifyPlanned_ && expr == verifyExpr_) return;
  verifyExpr_ = expr;
  Time at;
  if (!expr.empty()) {
    auto next = scheduler::NextAfter(core::Schedule{expr, false, 0}, clock_.Now());
    if (next && next->found) at = next->at;
  }
  verifyPlanned_ = !at.IsZero();
  if (!verifyPlanned_) {
    d_.Scheduler->Cancel(kFullVerifyJob);
    return;
  }
  d_.Scheduler->Once(std::string(kFullVerifyJob), at, [this](const Context&) { queueFullVerify(); });
}

void Agent::queueFullVerify() {
  bool idle = false;
  {
    std::lock_guard lock(tmu);
    verifyPlanned_ = false;
    idle = !verifyBusy_;
    verifyBusy_ = true;
  }
  planVerify();
  // A time that comes while the last verification is still queued or running is skipped.
  if (!idle) return;
  // On a worker, not on the scheduler's loop: a full verification takes long, and the loop
  // that queues the scheduled backups must not wait for it.
  bool queued = false;
  {
    std::lock_guard lock(mu);
    queued = !closing_ && jobs_.TrySend(job{"", core::RunTrigger(), true});
  }
  if (!queued) {
    std::lock_guard lock(tmu);
    verifyBusy_ = false;
  }
}

void Agent::fullVerify(const Context& ctx) {
  if (!ctx.Done()) {  // a verification left in the queue at a stop is not started
    auto r = d_.Upkeep->Verify(ctx, engine::VerifyRequest{"", 1.0});
    reportVerify(ctx, "scheduled full verify", r);
  }
  std::lock_guard lock(tmu);
  verifyBusy_ = false;
}

void Agent::catchup(const Context& ctx) {
  Time now = clock_.Now();
  for (const SourceConfig& s : currentSnapshot()) {
    auto latest = d_.Store->LatestRun(ctx, s.ID);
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
    offer(s.ID, core::RunTrigger::kCatchup);
  }
}

void Agent::checkOverdue(const Context& ctx) {
  const Time now = clock_.Now();
  core::Reliability rel = currentReliability();
  Duration configured{0};
  if (!rel.OverdueAfter.empty()) {
    if (auto d = ParseDuration(rel.OverdueAfter)) configured = *d;
  }
  std::map<std::string, bool> seen;
  for (const SourceConfig& s : currentSnapshot()) {
    seen[s.ID] = true;
    auto limit = OverdueAfter(s.Schedule, now, configured);
    if (!limit) continue;  // a schedule that never fires cannot fall behind
    Time since;
    constexpr int kLookBack = 200;
    if (auto runs = d_.Store->ListRuns(ctx, s.ID, kLookBack)) {
      for (const core::Run& r : *runs) {
        if (r.State != core::RunState::kSucceeded) continue;
        Time t = r.FinishedAt.IsZero() ? r.StartedAt : r.FinishedAt;
        if (since.IsZero() || since < t) since = t;
      }
    } else {
      continue;  // not knowing is not falling behind
    }
    if (since.IsZero()) {
      auto src = d_.Store->GetSource(ctx, s.ID);
      if (!src || src->CreatedAt.IsZero()) continue;
      since = src->CreatedAt;
    }
    const bool late = now.Sub(since) > *limit;
    if (!overdue_.Mark(s.ID, late)) continue;
    std::string why = fmt::format("no successful backup for {} (since {}); expected at least every {}",
                                  FormatDuration(now.Sub(since)), FormatRFC3339(since.Local()), FormatDuration(*limit));
    LogWarnf("Fernhollow: backup of {:?} is overdue: {}", s.Name, why);
    // Overdue is urgent for the person, yet nothing has failed: a warning in the log.
    notify(ctx, {"", notify::Severity::kHigh, "Backup overdue: " + s.Name, s.Name + ": " + why, Level::kWarning});
  }
  overdue_.Retain(seen);
}

core::Reliability Agent::currentReliability() const {
  std::lock_guard lock(rmu);
  return reliability_;
}

core::Reliability Agent::resolveReliability(const Context& ctx) {
  FetchedPolicy p = fetchPolicy(ctx);
  core::Reliability out = cfg_.Reliability.value_or(core::Reliability{});
  if (!p.found || !p.reliability) return out;
  // The policy's throttle, windows and verification replace the file's, absent ones included;
  // the file's stall and overdue limits stay unless the policy sets its own.
  out.Throttle = p.reliability->Throttle;
  out.Windows = p.reliability->Windows;
  out.Verify = p.reliability->Verify;
  if (!p.reliability->StallTimeout.empty()) out.StallTimeout = p.reliability->StallTimeout;
  if (!p.reliability->OverdueAfter.empty()) out.OverdueAfter = p.reliability->OverdueAfter;
  return out;
}

void Agent::applyReliability(const Context& ctx) {
  core::Reliability resolved = resolveReliability(ctx);
  {
    std::lock_guard lock(rmu);
    reliability_ = resolved;
  }
  if (d_.Orchestrator) d_.Orchestrator->SetThrottle(resolved.Throttle.value_or(core::Throttle{}));
  planVerify();  // the policy may have changed the verification schedule
}

Agent::FetchedPolicy Agent::fetchPolicy(const Context& ctx) {
  if (!d_.Control) return {};
  auto answer = d_.Control->GetPolicy(ctx);
  if (!answer) {
    LogWarnf("Fernhollow: policy fetch failed, using local config: {}", notify::OneLine(answer.error().message()));
    return {};
  }
  if (!answer->Found) return {};
  return {std::move(answer->Sources), std::move(answer->Reliability), true};
}

std::vector<SourceConfig> policySources(const std::vector<control::PolicySource>& list) {
  std::vector<SourceConfig> out;
  out.reserve(list.size());
  for (const control::PolicySource& p : list) {
    if (p.Paths.size() > 1) {
      LogWarnf(
          "Fernhollow: policy source {:?} lists {} paths; only the first ({}) is backed up \xE2\x80\x94 define a "
          "separate source per path",
          p.Name, p.Paths.size(), p.Paths.front());
    }
    out.push_back(SourceConfig{p.ID, p.Name, p.Paths, p.Exclude, p.Schedule, p.Retention});
  }
  return out;
}

std::vector<SourceConfig> Agent::effectiveSources(const Context& ctx) {
  // A policy replaces the file's sources entirely, even when it lists none.
  FetchedPolicy p = fetchPolicy(ctx);
  usesPolicy_ = p.found;
  if (p.found) return policySources(p.sources);
  return cfg_.Sources;
}

std::vector<SourceConfig> Agent::desiredSources(const Context& ctx) {
  std::vector<SourceConfig> out = effectiveSources(ctx);
  auto saved = loadConsoleSources(cfg_);
  if (!saved) {
    LogErrorf("Fernhollow: could not load console sources: {}", saved.error().message());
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
    core::Source rec = toSource(s, clock_.Now());
    if (auto stored = d_.Store->GetSource(ctx, id)) {
      rec.LastUSN = stored->LastUSN;
      rec.CreatedAt = stored->CreatedAt;
    }
    if (auto r = d_.Store->UpsertSource(ctx, rec); !r) return r.error().wrap(fmt::format("upsert source {:?}", id));
    if (auto r = d_.Scheduler->Add(scheduler::Job{id, s.Schedule}); !r) {
      return r.error().wrap(fmt::format("schedule source {:?}", id));
    }
  }
  for (const auto& [id, s] : current_) {
    if (!next.contains(id)) (void)d_.Scheduler->Remove(id);
  }
  current_ = std::move(next);
  applyReliability(ctx);
  return {};
}

void Agent::refreshLoop(const Context& ctx) {
  const Duration period = policyRefresh;
  // Each wait is the period plus a fresh random part of up to refreshSpread of it: machines
  // started together do not ask the server in the same second, and their rounds drift apart
  // until they are spread over the whole period.
  auto jittered = [&] {
    double part = std::clamp(refreshSpread, 0.0, 1.0) * std::clamp(random ? random() : 0.0, 0.0, 1.0);
    return period + std::chrono::duration_cast<Duration>(period * part);
  };
  Time due = clock_.Now().Add(jittered());
  while (!ctx.Done()) {
    if (!clock_.Sleep(ctx, std::max(Duration::zero(), due.Sub(clock_.Now())))) return;
    if (auto r = reconcileNow(ctx); !r) {
      LogErrorf("Fernhollow: reconcile failed: {}", notify::OneLine(r.error().message()));
    }
    refreshVersions(ctx);
    due = nextRefreshRound(due, clock_.Now(), period, jittered() - period);
  }
}

Time nextRefreshRound(Time due, Time now, Duration period, Duration extra) {
  // Of the rounds that fell due meanwhile the first is taken at once, the others dropped.
  Time next = due.Add(period + extra);
  while (!(now < next.Add(period))) next = next.Add(period);
  return next;
}

void Agent::refreshVersions(const Context& ctx) {
  if (!d_.Control) return;
  auto v = d_.Control->Versions(ctx, ownVersion);
  if (!v) return;  // the last answer stays; the notice is not worth a log line
  std::lock_guard lock(vmu);
  versions_ = std::move(*v);
}

std::optional<localapi::UpdateNotice> Agent::updateNotice() const {
  control::VersionResponse v;
  {
    std::lock_guard lock(vmu);
    v = versions_;
  }
  return updateNoticeFor(v.Server, v.Latest, ownVersion);
}

std::optional<localapi::UpdateNotice> updateNoticeFor(const std::string& server, const std::string& latest,
                                                      const std::string& own) {
  if (buildinfo::Newer(server, own)) {
    return localapi::UpdateNotice{
        fmt::format("The backup server is running Fernhollow {} and this machine is on {}. Install Fernhollow {} on "
                    "this machine too; whoever looks after the server has the installer.",
                    server, own, server),
        ""};
  }
  if (buildinfo::Newer(latest, own)) {
    return localapi::UpdateNotice{
        fmt::format("Fernhollow {} is available; this machine is on {}. Upgrade the backup server first, then this "
                    "machine.",
                    latest, own),
        std::string(kDownloadPage)};
  }
  return std::nullopt;
}

control::RunSummary runSummary(const core::Source& src, const core::Run& run) {
  control::RunSummary s;
  s.RunID = run.ID;
  s.SourceName = src.Name;
  s.State = run.State;
  s.SnapshotID = run.SnapshotID;
  s.BytesUploaded = run.BytesUploaded;
  s.FilesNew = run.FilesNew;
  s.StartedAt = run.StartedAt;
  s.FinishedAt = run.FinishedAt;
  s.ErrorClass = run.ErrorClass;
  s.FilesSkipped = run.FilesSkipped;
  return s;
}

namespace {
class ClientPlane final : public ControlPlane {
 public:
  explicit ClientPlane(std::shared_ptr<const control::Client> c) : c_(std::move(c)) {}
  Result<> ReportRun(const Context& ctx, const control::RunSummary& s) override { return c_->ReportRun(ctx, s); }
  Result<control::PolicyAnswer> GetPolicy(const Context& ctx) override { return c_->GetPolicy(ctx); }
  Result<control::VersionResponse> Versions(const Context& ctx, const std::string& own) override {
    return c_->Versions(ctx, own);
  }

 private:
  std::shared_ptr<const control::Client> c_;
};
}  // namespace

std::shared_ptr<ControlPlane> clientControl(std::shared_ptr<const control::Client> client) {
  return std::make_shared<ClientPlane>(std::move(client));
}

std::vector<SourceConfig> Agent::currentSnapshot() const {
  std::lock_guard lock(smu);
  std::vector<SourceConfig> out;
  for (const auto& [id, s] : current_) out.push_back(s);
  return out;
}

}  // namespace fh::agent
