/*
 * Places the data folder under the ProgramData variable, or C:\ProgramData when that is empty.
 */
#include "agent/config.h"
#include "base/environ.h"
#include "base/files.h"

namespace fh::agent {

std::filesystem::path defaultDataDir() {
  std::string base = Getenv("ProgramData").value_or("");
  if (base.empty()) base = "C:\\ProgramData";
  return PathFromUtf8(base) / "Fernhollow";
}

}  // namespace fh::agent
