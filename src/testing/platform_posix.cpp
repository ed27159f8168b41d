/*
 * Wine concerns Windows builds only, so the answer here is fixed; SetEnv replaces an existing
 * value.
 */
#include <cstdlib>
#include "testing/platform.h"

namespace fh::testing {
bool RunningUnderWine() {
  return false;
}
void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}
}  // namespace fh::testing
