// Facts about where a test runs, for the few checks the platform cannot honour.
#pragma once

namespace fh::testing {

// True when a Windows build runs under Wine, which maps file ACLs onto Unix mode bits and
// reads them back widened, so owner-only checks cannot be observed there.
bool RunningUnderWine();

}  // namespace fh::testing
