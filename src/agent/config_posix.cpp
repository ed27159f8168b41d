#include "agent/config.h"

namespace fh::agent {

// Linux services keep their state under /var/lib.
std::filesystem::path defaultDataDir() { return "/var/lib/fernhollow"; }

}  // namespace fh::agent
