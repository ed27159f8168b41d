#include "orchestrator/orchestrator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/logger.h"

namespace fh::orchestrator {
namespace {

// Bounds every write of a run's record and the alerts. These contexts do not derive from
// the run's, so a cancelled run still records how it ended.
constexpr Duration kPersistTimeout = 5s;
// Deleting a shadow copy goes through PowerShell and WMI, which can take several seconds;
// it must still happen when the run was cancelled, or the copy stays on the volume.
constexpr Duration kReleaseTimeout = 60s;
constexpr size_t kSkippedLines = 20;

Context persistCtx() {
  return Context::Background().WithTimeout(kPersistTimeout);
}

engine::Outcome failedResult(Error err, std::string_view cls) {
  engine::Outcome r;
  r.Err = std::move(err);
  r.ErrClass = core::ErrorClass(cls);
  return r;
}

// "run-<Unix nanoseconds>". Two workers may start in the same clock tick (Windows' clock
// moves in coarse steps), and equal identifiers would make one run's record overwrite the
// other's, so an identifier is never handed out twice in a process.
std::string defaultID(const Clock& clock) {
  static std::atomic<int64_t> last{0};
  int64_t ns = clock.Now().UnixNanos();
  int64_t prev = last.load();
  for (;;) {
    int64_t next = std::max(ns, prev + 1);
    if (last.compare_exchange_weak(prev, next)) return fmt::format("run-{}", next);
  }
}

// Runs `f` when the scope ends, on every way out.
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

// Whether an update shows work done since `before`: its counts, phase or current file moved.
// The percentage and time left are estimates that change with the clock alone, and counts
// printed while the storage fails every request are of work that is not being stored.
bool moved(const engine::Progress& before, const engine::Progress& now) {
  if (now.StorageFailing) return false;
  return now.Phase != before.Phase || now.BytesDone != before.BytesDone || now.BytesTotal != before.BytesTotal ||
         now.FilesDone != before.FilesDone || now.FilesTotal != before.FilesTotal ||
         now.BytesUploaded != before.BytesUploaded || now.CurrentPath != before.CurrentPath;
}

// Ends a backup whose progress stands still: each update whose counts moved restarts the count
// (an empty update, which says nothing, does not), and when `limit` passes on the clock without one,
// the backup's own context is cancelled, which ends the engine's process tree. A program that keeps printing the same
// counts is as stuck as one that prints nothing, even when its time-left estimate grows.
class StallWatch {
 public:
  StallWatch(Clock& clock, Duration limit, Context work) : clock_(clock), limit_(limit), work_(std::move(work)) {
    if (limit <= Duration::zero()) return;
    last_ = clock.Now();
    thread_ = std::jthread([this] { watch(); });
  }
  ~StallWatch() { stop(); }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  void progress(const engine::Progress& p) {
    std::lock_guard lock(mu);
    if (p == engine::Progress{} || !moved(previous_, p)) return;
    previous_ = p;
    last_ = clock_.Now();
    ++changes_;
    cv_.notify_all();
  }

  // Ends the watch; after it, fired() no longer changes.
  void stop() {
    {
      std::lock_guard lock(mu);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool fired() const {
    std::lock_guard lock(mu);
    return stalled_;
  }

 private:
  void watch() {
    std::unique_lock lock(mu);
    while (!done_) {
      const uint64_t seenChanges = changes_;
      const Time until = last_.Add(limit_);
      const bool woken =
          clock_.WaitUntil(Context::Background(), cv_, lock, until, [&] { return done_ || changes_ != seenChanges; });
      if (woken || clock_.Now() < until) continue;
      stalled_ = true;
      lock.unlock();
      work_.Cancel();
      return;
    }
  }

  Clock& clock_;
  const Duration limit_;
  const Context work_;
  mutable std::mutex mu;
  std::condition_variable_any cv_;
  engine::Progress previous_;  // guarded by mu, as are the fields below
  Time last_;
  uint64_t changes_ = 0;
  bool done_ = false;
  bool stalled_ = false;
  std::jthread thread_;  // last: it stops before the fields it reads go
};

}  // namespace

std::string HumanBytes(int64_t n) {
  if (n < 1000) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  for (v /= 1000; v >= 1000 && u + 1 < std::size(kUnits); v /= 1000) ++u;
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

Duration Backoff(const RetryConfig& cfg, int attempt) {
  // Floating point, so that a large attempt number saturates instead of overflowing.
  double d = static_cast<double>(cfg.BaseDelay.count()) * std::pow(2.0, attempt - 1);
  if (d > static_cast<double>(cfg.MaxDelay.count())) return cfg.MaxDelay;
  return Duration(static_cast<int64_t>(d));
}

std::string SkippedDetail(const engine::Outcome& r) {
  if (r.SkippedCount == 0) return {};
  std::string out;
  size_t lines = 0;
  for (const auto& f : r.Skipped) {
    if (lines == kSkippedLines) break;
    if (lines > 0) out += '\n';
    out += f.Path;
    if (!f.Reason.empty()) out += ": " + f.Reason;
    ++lines;
  }
  if (r.SkippedCount > static_cast<int64_t>(lines)) {
    if (lines > 0) out += '\n';
    out += fmt::format("... and {} more", r.SkippedCount - static_cast<int64_t>(lines));
  }
  return out;
}

Orchestrator::Orchestrator(Deps d, Options opts)
    : deps_(std::move(d)),
      retry_([&] {
        RetryConfig r = opts.Retry;
        r.MaxAttempts = std::max(r.MaxAttempts, 1);  // a run makes at least one attempt
        return r;
      }()),
      stallTimeout_(opts.StallTimeout),
      fullBackupEvery_(opts.FullBackupEvery),
      sleep_(opts.Sleep ? std::move(opts.Sleep)
                        : SleepFunc([this](const Context& ctx, Duration d) { (void)clock_.Sleep(ctx, d); })),
      newID_(opts.NewID ? std::move(opts.NewID) : std::function<std::string()>([this] { return defaultID(clock_); })),
      clock_(opts.Clock ? *opts.Clock : SystemClock()),
      throttle_(deps_.Throttle),
      live_(clock_) {}

std::shared_ptr<Orchestrator> New(Deps deps, Options opts) {
  return std::make_shared<Orchestrator>(std::move(deps), std::move(opts));
}

Outcome Orchestrator::RunBackup(const Context& ctx, core::RunTrigger trigger, const core::Source& src) {
  ChangeCheck check = detectChanges(ctx, src);
  if (check.unchanged && fullBackupDue(src)) check.unchanged = false;  // the cursor is still saved after it
  if (check.unchanged) return recordNoChange(ctx, std::move(trigger), src, *check.cursor);

  core::Run run;
  run.ID = newID_();
  run.SourceID = src.ID;
  run.Trigger = std::move(trigger);
  run.State = core::RunState(core::RunState::kQueued);
  run.StartedAt = run.UpdatedAt = now();
  if (auto r = deps_.State->CreateRun(persistCtx(), run); !r) {
    return {std::move(run), std::move(r.error()).wrap("create run")};
  }

  for (int n = 1;; ++n) {
    run.Attempt = n;
    engine::Outcome res = attempt(ctx, run, src);
    if (!res.Err) return succeeded(std::move(run), res, src, check.cursor);

    if (ctx.Done()) return stopped(std::move(run));
    run.ErrorClass = res.ErrClass;
    run.ErrorDetail = res.Err->message();
    if (!run.ErrorClass.Retryable() || n >= retry_.MaxAttempts) {
      run.State = core::RunState(core::RunState::kFailed);
      finish(run);
      alertFailure(src, run);
      return {std::move(run), std::move(*res.Err)};
    }

    run.State = core::RunState(core::RunState::kRetryWait);
    save(run);
    Duration wait = Backoff(retry_, n);
    LogWarnf("Fernhollow: backup of {:?} failed on attempt {} of {} ({}); trying again in {}: {}", src.Name, n,
             retry_.MaxAttempts, run.ErrorClass.str(), FormatDuration(wait), notify::OneLine(run.ErrorDetail));
    sleep_(ctx, wait);
    if (ctx.Done()) return stopped(std::move(run));
  }
}

Outcome Orchestrator::succeeded(core::Run run, const engine::Outcome& res, const core::Source& src,
                                std::optional<int64_t> cursor) {
  run.State = core::RunState(core::RunState::kSucceeded);
  run.SnapshotID = res.SnapshotID;
  run.BytesScanned = res.BytesScanned;
  run.BytesUploaded = res.BytesUploaded;
  run.FilesNew = res.FilesNew;
  run.FilesSkipped = res.SkippedCount;
  run.ErrorClass = core::ErrorClass();
  run.ErrorDetail.clear();
  run.SkippedDetail = SkippedDetail(res);
  finish(run);
  LogInfof("Fernhollow: backup of {:?} succeeded: snapshot {}, {} scanned, {} uploaded, {} new file(s), took {}",
           src.Name, run.SnapshotID, HumanBytes(run.BytesScanned), HumanBytes(run.BytesUploaded), run.FilesNew,
           FormatDuration(run.FinishedAt.Sub(run.StartedAt)));
  alertSkipped(src, run);
  // A skipped file was not saved: keeping the old cursor makes the next run back the
  // source up again even when the journal shows nothing new.
  if (run.FilesSkipped == 0 && cursor) saveCursor(src, *cursor);
  return {std::move(run), std::nullopt};
}

Outcome Orchestrator::stopped(core::Run run) {
  // The run ends here, without an alert: nothing went wrong with the source or the storage.
  // The next start catches it up.
  run.State = core::RunState(core::RunState::kFailed);
  run.ErrorClass = core::ErrorClass(core::ErrorClass::kTransient);
  run.ErrorDetail = std::string(kStopped.text);
  finish(run);
  LogInfof("Fernhollow: backup of source {:?} ended: {}", run.SourceID, kStopped.text);
  return {std::move(run), Error(kStopped)};
}

engine::Outcome Orchestrator::attempt(const Context& ctx, core::Run& run, const core::Source& src) {
  run.State = core::RunState(core::RunState::kPreparing);
  save(run);

  auto snap = deps_.Snapshot->Snapshot(ctx, src.Paths);
  if (!snap) return failedResult(std::move(snap.error()).wrap("snapshot"), core::ErrorClass::kTransient);
  // Released on every way out of the attempt, with a context of its own: a cancelled run
  // must still discard its shadow copy. A failed release does not change the outcome.
  OnExit release([&] { (void)(*snap)->Release(Context::Background().WithTimeout(kReleaseTimeout)); });

  run.State = core::RunState(core::RunState::kRunning);
  save(run);

  engine::BackupRequest req;
  req.ClientID = clientID(src);
  req.SourceName = src.Name;
  req.SourceID = src.ID;
  req.Root = (*snap)->Root();
  req.Exclude = src.Exclude;
  req.Retention = src.Retention;
  req.Throttle = currentThrottle();
  req.Compression = deps_.Compression;

  engine::Outcome res = runEngine(ctx, run, src, req);
  if (!res.Err) {
    run.State = core::RunState(core::RunState::kFinalizing);
    save(run);
  }
  return res;
}

engine::Outcome Orchestrator::runEngine(const Context& ctx, const core::Run& run, const core::Source& src,
                                        const engine::BackupRequest& req) {
  live_.begin(src.ID, run.ID);
  OnExit endLive([&] { live_.end(src.ID); });
  const Context work = ctx.WithCancel();
  StallWatch watch(clock_, stallTimeout_, work);
  engine::Streams streams = deps_.Session->Backup(work, req);
  // The engine ends its work when its context ends and then still sends its one result and
  // closes both channels, so these waits do not take the run's context.
  const Context forever = Context::Background();
  while (auto p = streams.Progress->Recv(forever)) {
    live_.update(src.ID, *p);
    watch.progress(*p);
  }
  auto r = streams.Result->Recv(forever);
  watch.stop();
  if (!r) return failedResult(Error("backup: the engine ended without a result"), core::ErrorClass::kTransient);
  // A backup that finished anyway keeps its result; one the watch ended failed because
  // of the stall, whatever the engine made of being stopped.
  if (r->Err && watch.fired() && !ctx.Done()) {
    Error stall(kStalled,
                fmt::format("no progress for {}; the backup program was stopped", FormatDuration(stallTimeout_)));
    LogWarnf("Fernhollow: backup of {:?} made no progress for {}; the backup program was stopped", src.Name,
             FormatDuration(stallTimeout_));
    return failedResult(std::move(stall), core::ErrorClass::kTransient);
  }
  return std::move(*r);
}

Orchestrator::ChangeCheck Orchestrator::detectChanges(const Context& ctx, const core::Source& src) {
  if (!deps_.Detector || src.Paths.empty()) return {};
  auto r = deps_.Detector->Changes(ctx, src.Paths.front(), src.LastUSN);
  if (!r) return {};  // no cursor: a full backup, and the saved cursor stays as it is
  return {r->Unchanged(), r->NewCursor};
}

bool Orchestrator::fullBackupDue(const core::Source& src) {
  if (fullBackupEvery_ <= Duration::zero()) return false;
  // Runs without changes come between, as often as the schedule fires: look back far enough
  // for a day of five-minute runs.
  constexpr int kLookBack = 500;
  auto runs = deps_.State->ListRuns(persistCtx(), src.ID, kLookBack);
  if (!runs) return true;
  for (const core::Run& r : *runs) {
    if (r.State != core::RunState::kSucceeded || r.Attempt < 1 || r.FinishedAt.IsZero()) continue;
    return now().Sub(r.FinishedAt) >= fullBackupEvery_;
  }
  return true;
}

Outcome Orchestrator::recordNoChange(const Context& ctx, core::RunTrigger trigger, const core::Source& src,
                                     int64_t cursor) {
  core::Run run;
  run.ID = newID_();
  run.SourceID = src.ID;
  run.Trigger = std::move(trigger);
  run.State = core::RunState(core::RunState::kSucceeded);
  run.Attempt = 0;
  run.StartedAt = run.UpdatedAt = run.FinishedAt = now();

  // The record points at the snapshot that still holds the source's current state: the
  // newest one a run made. The latest run alone may have failed and name none.
  if (auto latest = deps_.State->LatestRun(persistCtx(), src.ID); latest && *latest) {
    run.SnapshotID = (*latest)->SnapshotID;
  }
  if (run.SnapshotID.empty()) {
    constexpr int kLookBack = 100;
    if (auto runs = deps_.State->ListRuns(persistCtx(), src.ID, kLookBack)) {
      auto it = std::find_if(runs->begin(), runs->end(), [](const core::Run& r) { return !r.SnapshotID.empty(); });
      if (it != runs->end()) run.SnapshotID = it->SnapshotID;
    }
  }
  (void)deps_.State->CreateRun(persistCtx(), run);
  saveCursor(src, cursor);

  if (deps_.Notifier) {
    notify::Event e;
    e.Severity = notify::Severity(notify::Severity::kInfo);
    e.Title = "Backup skipped — no changes";
    e.Detail = src.Name;
    (void)deps_.Notifier->Notify(ctx, e);
  }
  return {std::move(run), std::nullopt};
}

void Orchestrator::save(core::Run& run) {
  run.UpdatedAt = now();
  (void)deps_.State->UpdateRun(persistCtx(), run);
}

void Orchestrator::finish(core::Run& run) {
  run.FinishedAt = run.UpdatedAt = now();
  (void)deps_.State->UpdateRun(persistCtx(), run);
}

void Orchestrator::saveCursor(const core::Source& src, int64_t cursor) {
  // Written onto the source as it is stored now, not onto the caller's copy: the source may
  // have been edited or removed while its backup ran, and writing the old copy back would
  // undo the edit or bring the source back. A cursor taken for another root means nothing.
  const Context pctx = persistCtx();
  auto cur = deps_.State->GetSource(pctx, src.ID);
  if (!cur) return;
  if (cur->Paths.empty() || src.Paths.empty() || cur->Paths.front() != src.Paths.front()) return;
  cur->LastUSN = cursor;  // the stored retention stays: an edit made meanwhile wins
  (void)deps_.State->UpsertSource(pctx, std::move(*cur));
}

void Orchestrator::alertFailure(const core::Source& src, const core::Run& run) {
  if (!deps_.Notifier) return;
  notify::Event e;
  e.Kind = notify::Kind(notify::Kind::kBackupFailed);
  e.Severity = notify::Severity(notify::Severity::kHigh);
  e.Title = "Backup failed: " + src.Name;
  e.Detail = fmt::format("attempts={} class={} detail={}", run.Attempt, run.ErrorClass.str(), run.ErrorDetail);
  (void)deps_.Notifier->Notify(persistCtx(), e);
}

void Orchestrator::alertSkipped(const core::Source& src, const core::Run& run) {
  if (!deps_.Notifier || run.FilesSkipped <= 0) return;
  notify::Event e;
  e.Severity = notify::Severity(notify::Severity::kMedium);
  std::string files = run.FilesSkipped == 1 ? std::string("1 file") : fmt::format("{} files", run.FilesSkipped);
  e.Title = fmt::format("Backup completed, {} skipped: {}", files, src.Name);
  e.Detail = run.SkippedDetail;
  (void)deps_.Notifier->Notify(persistCtx(), e);
}

void Orchestrator::SetThrottle(const core::Throttle& t) {
  std::lock_guard lock(tmu);
  throttle_ = t;
}

core::Throttle Orchestrator::currentThrottle() const {
  std::lock_guard lock(tmu);
  return throttle_;
}

std::optional<RunProgress> Orchestrator::Progress(std::string_view sourceID) const {
  return live_.get(sourceID);
}

std::string Orchestrator::clientID(const core::Source& src) const {
  return deps_.ClientID.empty() ? src.ID : deps_.ClientID;
}

engine::SourceIdentity Orchestrator::Identity(const core::Source& src) const {
  return engine::SourceIdentity{clientID(src), src.ID, src.Name};
}

void Orchestrator::liveProgress::begin(const std::string& sourceID, const std::string& runID) {
  std::lock_guard lock(mu);
  Time t = now_.Now();
  RunProgress p;
  p.RunID = runID;
  p.SourceID = sourceID;
  p.Phase = core::RunState(core::RunState::kRunning);
  p.StartedAt = p.UpdatedAt = t;
  m_.insert_or_assign(sourceID, std::move(p));
}

void Orchestrator::liveProgress::update(const std::string& sourceID, const engine::Progress& u) {
  std::lock_guard lock(mu);
  auto it = m_.find(sourceID);
  if (it == m_.end()) return;
  RunProgress& p = it->second;
  // A zero in an update means "not known in this update", never "back to nothing".
  if (!u.Phase.empty()) p.Phase = u.Phase;
  if (u.Percent > 0) p.Percent = u.Percent;
  if (u.BytesDone > 0) p.BytesDone = u.BytesDone;
  if (u.BytesTotal > 0) p.BytesTotal = u.BytesTotal;
  if (u.BytesUploaded > 0) p.BytesUploaded = u.BytesUploaded;
  if (u.Remaining > Duration::zero()) p.Remaining = u.Remaining;
  p.UpdatedAt = now_.Now();
}

void Orchestrator::liveProgress::end(const std::string& sourceID) {
  std::lock_guard lock(mu);
  m_.erase(sourceID);
}

std::optional<RunProgress> Orchestrator::liveProgress::get(std::string_view sourceID) const {
  std::lock_guard lock(mu);
  auto it = m_.find(sourceID);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

}  // namespace fh::orchestrator
