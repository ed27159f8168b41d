// The change-detection contract: what changed below a folder since a saved cursor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace fh::changedet {

struct Change {
  std::string Path;      // the changed item's full path as the file system names it
  bool Deleted = false;  // nothing exists at Path any more
  bool operator==(const Change&) const = default;
};

struct Result {
  std::vector<Change> Changes;
  // The position to save once the backup succeeded; 0 means no cursor.
  int64_t NewCursor = 0;
  // The detector cannot tell what changed since the cursor: a full backup must run.
  bool FullScanNeeded = false;

  // Nothing changed below the root since the cursor: no full scan asked and no changes.
  bool Unchanged() const { return !FullScanNeeded && Changes.empty(); }
};

// Tells whether anything changed below a root folder since a cursor. The cursor is an
// opaque position of the detector (0: none saved yet), kept per source by the state store.
// A failed Changes call, or a result asking for a full scan, means a full backup must run.
// Implementations may be used from several threads at once.
class Detector {
 public:
  virtual ~Detector() = default;
  // Whether the detector can serve `root`. Nothing depends on the answer.
  virtual bool Available(const Context& ctx, std::string_view root) = 0;
  virtual fh::Result<changedet::Result> Changes(const Context& ctx, std::string_view root, int64_t cursor) = 0;
};

}  // namespace fh::changedet
