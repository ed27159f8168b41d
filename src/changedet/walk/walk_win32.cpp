#include "changedet/walk/walk.h"

namespace fh::changedet::walk {

// Windows volumes tell their changes through the change journal; the walk is not offered there.
bool Detector::Available(const Context&, std::string_view) {
  return false;
}

fh::Result<int64_t> Fingerprint(const Context&, std::string_view) {
  return Error("the fingerprint walk is not available on Windows");
}

}  // namespace fh::changedet::walk
