// Facts about where a test runs, for the few checks the platform cannot honour.
#pragma once

#include <string>

namespace fh::testing {

// True when a Windows build runs under Wine, which maps file ACLs onto Unix mode bits and
// reads them back widened, so owner-only checks cannot be observed there.
bool RunningUnderWine();
// Sets an environment variable of this process (for code that reads its settings from there).
void SetEnv(const std::string& name, const std::string& value);

}  // namespace fh::testing
