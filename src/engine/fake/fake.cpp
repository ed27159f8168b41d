/*
 * Answers engine calls from memory. Backup records the request, takes the next scripted step and
 * hands it to a worker thread, which feeds the caller through a pair of channels; Restore does the
 * same with a canned or computed outcome, while catalogue and upkeep calls answer on the calling
 * thread. One mutex guards the script, the records, the snapshots and the answers, and one
 * condition variable links the test's waits with held steps. Scripts and answers must be set
 * before the call they are meant for, since a call picks up its answer when it is made.
 */
#include "engine/fake/fake.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace fh::engine::fake {
namespace {

Error notFound(std::string_view id) {
  return Errorf("fake session: snapshot {:?} not found", id);
}

// Returns a view into the argument, so the caller's string must outlive it. "/a/b/" becomes "a/b",
// and "///" becomes empty, which Browse treats as the root.
std::string_view trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

// The folder holding `path` ("" for an entry at the root).
std::string_view parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

Session::~Session() {
  // A held step may be waiting with a context that never ends, so it must be released before the
  // join. The join also needs callers to have drained their progress channels, because a worker's
  // send ignores cancellation.
  Resume();
  workers_.Join();
}

void Session::Script(Step s) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(s));
}

Session::Step Session::Failure(std::string_view text, std::string_view cls) {
  Step s;
  // The classes the agent acts on come with the identity the real engine gives them.
  s.Result.ErrClass = core::ErrorClass(cls);
  if (s.Result.ErrClass == core::ErrorClass::kUnreachable) {
    s.Result.Err = Error(engine::kConnectFailed, std::string(text));
  } else if (s.Result.ErrClass == core::ErrorClass::kRepositoryMissing) {
    s.Result.Err = Error(engine::kRepositoryMissing, std::string(text));
  } else {
    s.Result.Err = Error(std::string(text));
  }
  return s;
}

Session::Step Session::Success(std::string snapshotID) {
  Step s;
  s.Result.SnapshotID = std::move(snapshotID);
  return s;
}

std::vector<engine::BackupRequest> Session::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool Session::AwaitCalls(size_t n) {
  std::unique_lock lock(mu_);
  // Counts Backup calls since construction, not since this wait began, so calls made earlier
  // satisfy it at once.
  return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return requests_.size() >= n; });
}

bool Session::AwaitHeld(int n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return held_ >= n; });
}

void Session::Resume() {
  std::lock_guard lock(mu_);
  // Stays set for the life of the session: steps that reach their hold later pass straight
  // through.
  resumed_ = true;
  cv_.notify_all();
}

bool Session::Update(const engine::Progress& p) {
  std::unique_lock lock(mu_);
  // A running total is awaited rather than an empty queue, because play removes an update before
  // sending it. With 3 sent and none queued, the fourth is awaited.
  const size_t want = updatesSent_ + updates_.size() + 1;
  updates_.push_back(p);
  cv_.notify_all();
  return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return updatesSent_ >= want; });
}

engine::Streams Session::Backup(const Context& ctx, const engine::BackupRequest& req) {
  // Room for one update only, so that a send returning means the previous update was taken.
  engine::Streams s{std::make_shared<Channel<engine::Progress>>(1), std::make_shared<Channel<engine::Outcome>>(1)};
  Step step;
  std::lock_guard lock(mu_);
  // Recording the request and taking its step under one lock keeps them paired: the third recorded
  // request got the third scripted step.
  requests_.push_back(req);
  cv_.notify_all();
  if (script_.empty()) {
    step = Failure("fake session: no scripted backup", core::ErrorClass::kPermanent);
  } else {
    step = std::move(script_.front());
    script_.pop_front();
  }
  // The worker gets its own copies of the context and the streams; the streams share their
  // channels with the caller, so these outlive this call.
  workers_.Go([this, ctx, step = std::move(step), s]() mutable { play(ctx, std::move(step), s); });
  return s;
}

void Session::play(const Context& ctx, Step step, const engine::Streams& s) {
  // Sends use a context that never ends, so scripted progress is delivered even after the call is
  // cancelled. The caller must therefore keep reading Progress until it closes.
  const Context forever = Context::Background();
  for (const auto& p : step.Progress) s.Progress->Send(forever, p);
  engine::Outcome res = std::move(step.Result);
  if (step.Hold) {
    // Two empty updates: once the second is queued, the first was taken, so the caller has
    // dealt with every scripted update. Empty updates change nothing a caller keeps.
    s.Progress->Send(forever, engine::Progress{});
    s.Progress->Send(forever, engine::Progress{});
    std::unique_lock lock(mu_);
    // Never lowered again, so AwaitHeld counts the steps that have reached their hold so far,
    // including those since finished.
    ++held_;
    cv_.notify_all();
    // Resuming wins over queued updates: those still waiting are not sent, and their Update calls
    // run into the timeout.
    while (ctx.Wait(cv_, lock, [&] { return resumed_ || !updates_.empty(); }) && !resumed_ && !ctx.Done()) {
      engine::Progress p = updates_.front();
      updates_.pop_front();
      // A send can block until the caller reads, and the caller may itself be calling a method
      // that needs the mutex.
      lock.unlock();
      // As above: after the second empty update the caller has dealt with this one.
      s.Progress->Send(forever, p);
      s.Progress->Send(forever, engine::Progress{});
      s.Progress->Send(forever, engine::Progress{});
      lock.lock();
      // Counted only after the sends, since Update takes this number as proof that the caller
      // dealt with its update.
      ++updatesSent_;
      cv_.notify_all();
    }
    // A step that was resumed keeps its scripted result even if its context has ended as well.
    if (!resumed_) {
      res = engine::Outcome{};
      res.Err = ctx.Err().error().wrap("kopia snapshot create");
      res.ErrClass = core::ErrorClass(core::ErrorClass::kTransient);
    }
  }
  // The result channel has room for this one outcome, so it needs no waiting reader. It is filled
  // before Progress closes, so a caller that drains progress first finds the outcome ready.
  s.Result->TrySend(std::move(res));
  s.Result->Close();
  s.Progress->Close();
}

void Session::Store(StoredSnapshot s) {
  std::lock_guard lock(mu_);
  snapshots_.push_back(std::move(s));
}

// The pointer leads into the vector and holds only while the mutex does, as Store and
// DeleteSnapshots can move the elements. With duplicate identifiers the first stored wins.
const StoredSnapshot* Session::stored(std::string_view id) const {
  auto it = std::find_if(snapshots_.begin(), snapshots_.end(), [&](const auto& s) { return s.Snapshot.ID == id; });
  return it == snapshots_.end() ? nullptr : &*it;
}

fh::Result<std::vector<core::Snapshot>> Session::ListSnapshots(const Context&, const engine::SourceFilter& filter) {
  std::lock_guard lock(mu_);
  std::vector<core::Snapshot> out;
  for (const auto& s : snapshots_) {
    // An empty filter field matches any snapshot; a filled one must be equal exactly.
    if (!filter.ClientID.empty() && s.Snapshot.ClientID != filter.ClientID) continue;
    if (!filter.SourceName.empty() && s.Snapshot.SourceName != filter.SourceName) continue;
    out.push_back(s.Snapshot);
  }
  // Newest first; snapshots with equal times stay in the order they were stored.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

fh::Result<std::vector<core::DirEntry>> Session::Browse(const Context&, const std::string& snapshotID,
                                                        const std::string& dir) {
  std::lock_guard lock(mu_);
  const StoredSnapshot* s = stored(snapshotID);
  if (s == nullptr) return notFound(snapshotID);
  std::vector<core::DirEntry> out;
  for (const auto& e : s->Entries) {
    // Direct children only: "/docs/" finds "docs/a.txt" but not "docs/sub/b.txt". A folder that
    // does not exist gives an empty list, not an error.
    if (parentOf(e.Path) == trimSlashes(dir)) out.push_back(e);
  }
  return out;
}

fh::Result<engine::SearchResult> Session::Search(const Context&, const engine::SearchRequest& req) {
  engine::SearchResult res;
  // Checked before the lookup, so a query too short gives an empty result even for an unknown
  // snapshot. The length is in bytes, without surrounding space.
  if (TrimSpace(req.Query).size() < 2) return res;
  std::lock_guard lock(mu_);
  const StoredSnapshot* s = stored(req.SnapshotID);
  if (s == nullptr) return notFound(req.SnapshotID);
  const auto limit = static_cast<size_t>(core::ClampSearchLimit(req.Limit));
  auto match = engine::Matcher(req.Query);
  for (const auto& e : s->Entries) {
    if (!match(e.Path)) continue;
    // Tested only once a further match turns up: with a limit of 2, two matches are a complete
    // result and a third marks it truncated.
    if (res.Entries.size() == limit) {
      res.Truncated = true;
      break;
    }
    res.Entries.push_back(e);
  }
  return res;
}

void Session::AnswerRestores(std::function<engine::Outcome(const Context&, const engine::RestoreRequest&)> answer) {
  std::lock_guard lock(mu_);
  restoreAnswer_ = std::move(answer);
}

std::vector<engine::RestoreRequest> Session::RestoreRequests() const {
  std::lock_guard lock(mu_);
  return restores_;
}

engine::Streams Session::Restore(const Context& ctx, const engine::RestoreRequest& req) {
  engine::Streams s{std::make_shared<Channel<engine::Progress>>(2), std::make_shared<Channel<engine::Outcome>>(1)};
  std::lock_guard lock(mu_);
  restores_.push_back(req);
  // Copied under the lock, then run without it, so the answer may call back into the session, and
  // a later AnswerRestores does not affect this restore.
  auto answer = restoreAnswer_;
  if (!answer) {
    engine::Outcome r;
    if (stored(req.SnapshotID) != nullptr) {
      r.SnapshotID = req.SnapshotID;
    } else {
      r.Err = notFound(req.SnapshotID);
      r.ErrClass = core::ErrorClass(core::ErrorClass::kPermanent);
    }
    // The default outcome is settled now; deleting the snapshot before the worker runs does not
    // change it.
    answer = [r](const Context&, const engine::RestoreRequest&) { return r; };
  }
  workers_.Go([answer = std::move(answer), ctx, req, s] {
    s.Result->TrySend(answer(ctx, req));
    s.Result->Close();
    s.Progress->Close();
  });
  return s;
}

fh::Result<engine::PruneReport> Session::ApplyRetention(const Context&, const core::RetentionPolicy&) {
  return Error("fake session: apply retention: not supported");
}

fh::Result<> Session::DeleteSnapshots(const Context&, const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  for (const auto& id : ids) {
    auto it = std::find_if(snapshots_.begin(), snapshots_.end(), [&](const auto& s) { return s.Snapshot.ID == id; });
    // Earlier deletions stand: for "a", "x", "b" with "x" unknown, "a" is gone and "b" remains. An
    // identifier listed twice fails the second time unless two stored snapshots share it.
    if (it == snapshots_.end()) return notFound(id).wrap(fmt::format("delete snapshot {:?}", id));
    snapshots_.erase(it);
  }
  return Ok();
}

fh::Result<> Session::Maintenance(const Context&, const engine::MaintenanceRequest& req) {
  std::lock_guard lock(mu_);
  maintenances_.push_back(req);
  return Ok();
}

void Session::AnswerVerify(engine::VerifyReport report) {
  std::lock_guard lock(mu_);
  verifyAnswer_ = std::move(report);
}

std::vector<engine::MaintenanceRequest> Session::MaintenanceRequests() const {
  std::lock_guard lock(mu_);
  return maintenances_;
}

int Session::VerifyCalls() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(verifies_.size());
}

std::vector<engine::VerifyRequest> Session::VerifyRequests() const {
  std::lock_guard lock(mu_);
  return verifies_;
}

fh::Result<engine::VerifyReport> Session::Verify(const Context&, const engine::VerifyRequest& req) {
  std::lock_guard lock(mu_);
  verifies_.push_back(req);
  // The given report is kept and answers later calls too, until AnswerVerify replaces it.
  return verifyAnswer_.value_or(engine::VerifyReport{1, {}, true});
}

// Leaves workers alone: a held step goes on waiting until Resume, the end of its context or
// destruction.
fh::Result<> Session::Close() {
  return Ok();
}

}  // namespace fh::engine::fake
