// The shadow-copy snapshot provider: a Volume Shadow Copy of the source's volume, mapped to
// a free drive letter for the backup to read.
#pragma once

#include <functional>
#include <string_view>

#include "base/logger.h"
#include "snapshot/snapshot.h"

namespace fh::snapshot::vss {

// Uses only the first source path. Every failure is an error and nothing is left behind by
// a failed Snapshot; the agent then falls back to the live folder. Snapshots are released
// by unmapping the letter and deleting the shadow copy. Outside Windows, Snapshot always
// fails with "shadow copies are only supported on Windows". Thread-safe: two snapshots
// taken at once may race for one free letter, and the loser fails.
class Provider final : public snapshot::Provider {
 public:
  bool Available(const Context& ctx) override;
  Result<std::unique_ptr<snapshot::Snapshot>> Snapshot(const Context& ctx,
                                                       const std::vector<std::string>& paths) override;
};

// Receives one line about each stale mapping found: information when it was removed, a
// warning when it could not be.
using LogFunc = std::function<void(Level level, std::string_view line)>;

// Removes the drive letters D: to Z: that an earlier run left mapped to shadow copies which
// no longer exist, and returns how many it removed. Mappings whose shadow copy still opens
// are kept. `log` may be empty: the process's logger is used. Does nothing outside Windows.
int ReapStaleMounts(const LogFunc& log = {});

}  // namespace fh::snapshot::vss
