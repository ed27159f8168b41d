#include "changedet/usn/usn.h"

namespace fh::changedet::usn {

// Only NTFS volumes on Windows keep a change journal.
bool Detector::Available(const Context&, std::string_view) {
  return false;
}

fh::Result<changedet::Result> Detector::Changes(const Context&, std::string_view, int64_t) {
  changedet::Result r;
  r.FullScanNeeded = true;
  return r;
}

}  // namespace fh::changedet::usn
