#include "orchestrator/fakes.h"

#include <memory>
#include <utility>

namespace fh::orchestrator::fakes {

// The snapshot a fake Provider hands out; counts its releases on the provider.
class shot final : public snapshot::Snapshot {
 public:
  shot(Provider& p, std::string root) : p_(p), root_(std::move(root)) {}
  fh::Result<> Release(const Context& ctx) override {
    std::lock_guard lock(p_.mu);
    ++p_.released_;
    if (ctx.Done()) ++p_.releasedEnded_;
    return Ok();
  }
  std::string Root() const override { return root_; }

 private:
  Provider& p_;
  const std::string root_;
};

void Provider::FailNext(int n, Error err) {
  std::lock_guard lock(mu);
  // This replaces any count still left: after FailNext(2, err) two Snapshot calls fail and the
  // third succeeds. failure_ is set together with the count, so Snapshot can dereference it while
  // failures_ is above 0.
  failures_ = n;
  failure_ = std::move(err);
}

int Provider::Taken() const {
  std::lock_guard lock(mu);
  return taken_;
}

int Provider::Released() const {
  std::lock_guard lock(mu);
  return released_;
}

int Provider::ReleasedWithEndedContext() const {
  std::lock_guard lock(mu);
  return releasedEnded_;
}

fh::Result<std::unique_ptr<snapshot::Snapshot>> Provider::Snapshot(const Context&,
                                                                   const std::vector<std::string>& paths) {
  std::lock_guard lock(mu);
  if (failures_ > 0) {
    --failures_;
    return *failure_;
  }
  ++taken_;
  return std::make_unique<shot>(*this, paths.empty() ? std::string() : paths.front());
}

std::vector<Detector::Call> Detector::Calls() const {
  std::lock_guard lock(mu);
  return calls_;
}

fh::Result<changedet::Result> Detector::Changes(const Context&, std::string_view root, int64_t cursor) {
  std::lock_guard lock(mu);
  calls_.push_back(Call{std::string(root), cursor});
  return answer_;
}

std::vector<notify::Event> Notifier::Events() const {
  std::lock_guard lock(mu);
  return events_;
}

fh::Result<> Notifier::Notify(const Context&, const notify::Event& e) {
  // Called before the lock is taken, so Before may itself call Events without deadlocking.
  if (Before) Before(e);
  std::lock_guard lock(mu);
  events_.push_back(e);
  // The event is already recorded, so a failed delivery shows up in Events as well.
  if (Fail) return *Fail;
  return Ok();
}

}  // namespace fh::orchestrator::fakes
