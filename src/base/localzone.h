// The machine's local time zone, asked of the operating system (platform files).
#pragma once

#include <cstdint>

#include "base/time.h"

namespace fh::localzone {

// Seconds east of UTC of the local zone at the instant.
int OffsetAt(int64_t unixSeconds);
// The instant at which local clocks show the (already normalised) civil time.
int64_t ToUnix(const Civil& c);

}  // namespace fh::localzone
