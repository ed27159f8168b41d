/*
 * Compares a fresh walk of the folder with the saved cursor, keeping nothing between calls; a
 * cursor of 0 or a mismatch asks for a full scan.
 */
#include "changedet/walk/walk.h"

namespace fh::changedet::walk {

fh::Result<changedet::Result> Detector::Changes(const Context& ctx, std::string_view root, int64_t cursor) {
  auto fp = Fingerprint(ctx, root);
  if (!fp) return std::move(fp.error());
  changedet::Result r;
  r.NewCursor = *fp;
  r.FullScanNeeded = cursor == 0 || cursor != *fp;
  return r;
}

std::shared_ptr<changedet::Detector> New() {
  return std::make_shared<Detector>();
}

}  // namespace fh::changedet::walk
