// The change-journal detector: what changed below a folder, read from the NTFS update
// sequence number journal of its volume.
#pragma once

#include <memory>

#include "changedet/changedet.h"

namespace fh::changedet::usn {

// The cursor is a journal position (a USN). Changes never fails: whatever the journal
// cannot answer (no journal, a cursor the journal no longer reaches, a network share, a
// system without change journals) is a result asking for a full scan, so the backup runs
// rather than risk a missed change. Each call opens and closes its own handles; thread-safe.
class Detector final : public changedet::Detector {
 public:
  bool Available(const Context& ctx, std::string_view root) override;
  fh::Result<changedet::Result> Changes(const Context& ctx, std::string_view root, int64_t cursor) override;
};

std::shared_ptr<changedet::Detector> New();

}  // namespace fh::changedet::usn
