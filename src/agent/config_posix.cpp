#include "agent/config.h"
#include "base/environ.h"
#include "base/files.h"

namespace fh::agent {

// Linux services keep their state under /var/lib; FERNHOLLOW_DATA_DIR moves it (packages,
// tests), as the ProgramData variable does on Windows.
std::filesystem::path defaultDataDir() {
  std::string dir = Getenv("FERNHOLLOW_DATA_DIR").value_or("");
  if (!dir.empty()) return PathFromUtf8(dir);
  return "/var/lib/fernhollow";
}

}  // namespace fh::agent
