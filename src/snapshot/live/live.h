// The pass-through snapshot provider: hands back the live folder, frozen by nothing.
#pragma once

#include "snapshot/snapshot.h"

namespace fh::snapshot::live {

// Snapshot never fails: the root is the first path, or empty when there is none. Releasing
// its snapshots does nothing, any number of times. Stateless, so any thread may use it.
class Provider final : public snapshot::Provider {
 public:
  bool Available(const Context& ctx) override;
  Result<std::unique_ptr<snapshot::Snapshot>> Snapshot(const Context& ctx,
                                                       const std::vector<std::string>& paths) override;
};

}  // namespace fh::snapshot::live
