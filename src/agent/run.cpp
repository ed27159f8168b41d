#include "agent/run.h"

#include <condition_variable>
#include <mutex>

namespace fh::agent {

// The agent's modes (set-up, normal, blocked) are not wired in yet: until they are, the
// agent comes up, stays up and stops cleanly when asked.
Result<> Run(const Context& ctx, const std::string&, const Config&) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  ctx.Wait(cv, lock, [] { return false; });
  return {};
}

}  // namespace fh::agent
