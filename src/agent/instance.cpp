#include "agent/instance.h"

#include <fmt/format.h>

#include "base/files.h"

namespace fh::agent {

std::filesystem::path lockPathFor(const std::string& stateDB) {
  auto db = PathFromUtf8(stateDB);
  return db.parent_path() / (db.filename().native() + PathFromUtf8(".lock").native());
}

std::string alreadyRunningSentence(const std::string& pid) {
  if (pid.empty()) return std::string(kAlreadyRunning.text);
  return fmt::format("{} (pid {})", kAlreadyRunning.text, pid);
}

}  // namespace fh::agent
