#include "testing/platform.h"

namespace fh::testing {
bool RunningUnderWine() {
  return false;
}
}  // namespace fh::testing
