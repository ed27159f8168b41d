// Free and total space of the volume that holds a path.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace fh::diskspace {

struct Space {
  uint64_t Available = 0;  // bytes the calling user may still write (quotas and reserves applied)
  uint64_t Total = 0;      // bytes of the whole volume
};

// The volume of `path` (UTF-8), which must exist. A failed system call is the error, with
// its OS code.
Result<Space> Of(std::string_view path);

// Like Of for the nearest existing folder at or above `path` after lexical cleaning, so a
// restore target that does not exist yet reports the volume it will be created on. A path
// on a missing drive ends at that drive's root and fails there.
Result<Space> OfNearest(std::string_view path);

}  // namespace fh::diskspace
