/*
 * Wraps the first source path in a snapshot object that simply returns it, so a backup reads the
 * live folder through the same interface as a frozen one.
 */
#include "snapshot/live/live.h"

#include <utility>

namespace fh::snapshot::live {
namespace {

class passthrough final : public snapshot::Snapshot {
 public:
  explicit passthrough(std::string root) : root_(std::move(root)) {}
  Result<> Release(const Context&) override { return Ok(); }
  std::string Root() const override { return root_; }

 private:
  // A copy of its own, so the root stays valid after the caller's list is gone.
  const std::string root_;
};

}  // namespace

// The live folder is always there to read.
bool Provider::Available(const Context&) {
  return true;
}

Result<std::unique_ptr<snapshot::Snapshot>> Provider::Snapshot(const Context&, const std::vector<std::string>& paths) {
  return std::make_unique<passthrough>(paths.empty() ? std::string() : paths.front());
}

}  // namespace fh::snapshot::live
