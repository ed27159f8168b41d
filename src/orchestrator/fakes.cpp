#include "orchestrator/fakes.h"

#include <memory>
#include <utility>

namespace fh::orchestrator::fakes {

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
  if (Before) Before(e);
  std::lock_guard lock(mu);
  events.push_back(e);
  if (Fail) return *Fail;
  return Ok();
}

}  // namespace fh::orchestrator::fakes
