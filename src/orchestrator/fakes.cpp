#include "orchestrator/fakes.h"

#include <chrono>
#include <memory>
#include <utility>

namespace fh::orchestrator::fakes {
namespace {

Error unsupported() {
  return Error("fake session: not supported");
}

}  // namespace

Session::~Session() {
  Resume();
  workers.clear();  // joins
}

void Session::Script(Step s) {
  std::lock_guard lock(mu);
  script.push_back(std::move(s));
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
  std::lock_guard lock(mu);
  return requests;
}

bool Session::AwaitCalls(size_t n) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::minutes(1), [&] { return requests.size() >= n; });
}

bool Session::AwaitHeld(int n) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::minutes(1), [&] { return held >= n; });
}

void Session::Resume() {
  std::lock_guard lock(mu);
  resumed = true;
  cv.notify_all();
}

bool Session::Update(const engine::Progress& p) {
  std::unique_lock lock(mu);
  const size_t want = updatesSent + updates.size() + 1;
  updates.push_back(p);
  cv.notify_all();
  return cv.wait_for(lock, std::chrono::minutes(1), [&] { return updatesSent >= want; });
}

engine::Streams Session::Backup(const Context& ctx, const engine::BackupRequest& req) {
  // Room for one update only, so that a send returning means the previous update was taken.
  engine::Streams s{std::make_shared<Channel<engine::Progress>>(1), std::make_shared<Channel<engine::Outcome>>(1)};
  Step step;
  {
    std::lock_guard lock(mu);
    requests.push_back(req);
    cv.notify_all();
    if (script.empty()) {
      step = Failure("fake session: no scripted backup", core::ErrorClass::kPermanent);
    } else {
      step = std::move(script.front());
      script.pop_front();
    }
    workers.emplace_back([this, ctx, step = std::move(step), s]() mutable { play(ctx, std::move(step), s); });
  }
  return s;
}

void Session::play(const Context& ctx, Step step, const engine::Streams& s) {
  const Context forever = Context::Background();
  for (const auto& p : step.Progress) s.Progress->Send(forever, p);
  engine::Outcome res = std::move(step.Result);
  if (step.Hold) {
    // Two empty updates: once the second is queued, the first was taken, so the caller has
    // dealt with every scripted update. Empty updates change nothing a caller keeps.
    s.Progress->Send(forever, engine::Progress{});
    s.Progress->Send(forever, engine::Progress{});
    std::unique_lock lock(mu);
    ++held;
    cv.notify_all();
    while (ctx.Wait(cv, lock, [&] { return resumed || !updates.empty(); }) && !resumed && !ctx.Done()) {
      engine::Progress p = updates.front();
      updates.pop_front();
      lock.unlock();
      // As above: after the second empty update the caller has dealt with this one.
      s.Progress->Send(forever, p);
      s.Progress->Send(forever, engine::Progress{});
      s.Progress->Send(forever, engine::Progress{});
      lock.lock();
      ++updatesSent;
      cv.notify_all();
    }
    if (!resumed) {
      res = engine::Outcome{};
      res.Err = ctx.Err().error().wrap("kopia snapshot create");
      res.ErrClass = core::ErrorClass(core::ErrorClass::kTransient);
    }
  }
  s.Result->TrySend(std::move(res));
  s.Result->Close();
  s.Progress->Close();
}

fh::Result<engine::PruneReport> Session::ApplyRetention(const Context&, const core::RetentionPolicy&) {
  return unsupported();
}
fh::Result<std::vector<core::DirEntry>> Session::Browse(const Context&, const std::string&, const std::string&) {
  return unsupported();
}
fh::Result<> Session::Close() {
  return Ok();
}
fh::Result<> Session::DeleteSnapshots(const Context&, const std::vector<std::string>&) {
  return unsupported();
}
fh::Result<std::vector<core::Snapshot>> Session::ListSnapshots(const Context&, const engine::SourceFilter&) {
  return unsupported();
}
fh::Result<> Session::Maintenance(const Context&, const engine::MaintenanceRequest&) {
  return unsupported();
}
engine::Streams Session::Restore(const Context&, const engine::RestoreRequest&) {
  return engine::Launch([](const auto&) {
    engine::Outcome r;
    r.Err = unsupported();
    r.ErrClass = core::ErrorClass(core::ErrorClass::kPermanent);
    return r;
  });
}
fh::Result<engine::SearchResult> Session::Search(const Context&, const engine::SearchRequest&) {
  return unsupported();
}
fh::Result<engine::VerifyReport> Session::Verify(const Context&, const engine::VerifyRequest&) {
  return unsupported();
}

// The snapshot a fake Provider hands out; counts its releases on the provider.
class shot final : public snapshot::Snapshot {
 public:
  shot(Provider& p, std::string root) : p(p), root(std::move(root)) {}
  fh::Result<> Release(const Context& ctx) override {
    std::lock_guard lock(p.mu);
    ++p.released;
    if (ctx.Done()) ++p.releasedEnded;
    return Ok();
  }
  std::string Root() const override { return root; }

 private:
  Provider& p;
  const std::string root;
};

void Provider::FailNext(int n, Error err) {
  std::lock_guard lock(mu);
  failures = n;
  failure = std::move(err);
}

int Provider::Taken() const {
  std::lock_guard lock(mu);
  return taken;
}

int Provider::Released() const {
  std::lock_guard lock(mu);
  return released;
}

int Provider::ReleasedWithEndedContext() const {
  std::lock_guard lock(mu);
  return releasedEnded;
}

fh::Result<std::unique_ptr<snapshot::Snapshot>> Provider::Snapshot(const Context&,
                                                                   const std::vector<std::string>& paths) {
  std::lock_guard lock(mu);
  if (failures > 0) {
    --failures;
    return *failure;
  }
  ++taken;
  return std::make_unique<shot>(*this, paths.empty() ? std::string() : paths.front());
}

std::vector<Detector::Call> Detector::Calls() const {
  std::lock_guard lock(mu);
  return calls;
}

fh::Result<changedet::Result> Detector::Changes(const Context&, std::string_view root, int64_t cursor) {
  std::lock_guard lock(mu);
  calls.push_back(Call{std::string(root), cursor});
  return answer;
}

std::vector<notify::Event> Notifier::Events() const {
  std::lock_guard lock(mu);
  return events;
}

fh::Result<> Notifier::Notify(const Context&, const notify::Event& e) {
  std::lock_guard lock(mu);
  events.push_back(e);
  if (Fail) return *Fail;
  return Ok();
}

}  // namespace fh::orchestrator::fakes
