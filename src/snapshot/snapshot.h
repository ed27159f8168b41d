// The snapshot contract: a frozen, readable view of a source's folder for one backup.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace fh::snapshot {

// A frozen view of one folder. Whoever receives a Snapshot releases it exactly once, after
// the backup that read it has ended; destroying it without Release leaves whatever the
// provider made (a shadow copy, a mapped drive) behind until the next start clears it.
class Snapshot {
 public:
  virtual ~Snapshot() = default;
  // Discards the frozen view. An error means something may be left behind; the backup that
  // read the view is not affected by it.
  virtual Result<> Release(const Context& ctx) = 0;
  // The folder to read in place of the source's first path; it reads like that path.
  virtual std::string Root() const = 0;
};

// Makes snapshots of source folders. Every provider uses only the first path of the list: a
// source's further paths are not part of its snapshot. Implementations may be used from
// several threads at once.
class Provider {
 public:
  virtual ~Provider() = default;
  // Whether the provider can work on this machine. Nothing depends on the answer: a
  // provider that cannot work says so through Snapshot's error.
  virtual bool Available(const Context& ctx) = 0;
  // A frozen view of paths[0]. On error nothing is left to release.
  virtual Result<std::unique_ptr<snapshot::Snapshot>> Snapshot(const Context& ctx,
                                                               const std::vector<std::string>& paths) = 0;
};

}  // namespace fh::snapshot
