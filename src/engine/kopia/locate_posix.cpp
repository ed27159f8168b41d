/*
 * Answers the engine's operating-system questions on Linux: what Kopia's program is called, where
 * this program and others lie on disk, and whether an error code means a missing file or a full
 * disk. The functions share no state and need no order of calls.
 */
#include <unistd.h>

#include <cerrno>

#include "base/environ.h"
#include "base/files.h"
#include "base/text.h"
#include "engine/kopia/internal.h"

namespace fh::engine::kopia {

std::string programName() {
  return "kopia";
}

fh::Result<std::filesystem::path> selfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return OsError("locate this program", ec);
  return p;
}

fh::Result<std::string> lookPath(const std::string& name) {
  // A name with a slash is taken as a path and skips the PATH search, as in a shell.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return OsError("exec: " + Quote(name), std::error_code(errno, std::generic_category()));
  }
  const std::string path = Getenv("PATH").value_or("");  // Split returns views into it
  for (auto dir : Split(path, ":")) {
    std::filesystem::path p = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
    std::error_code ec;
    // Folders carry execute permission too, so access() alone would accept one.
    if (std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return Errorf("exec: {}: executable file not found in $PATH", Quote(name));
}

bool isNotFound(const std::error_code& code) {
  return code == std::errc::no_such_file_or_directory;
}

bool isDiskFull(const std::error_code& code) {
  return code == std::errc::no_space_on_device || code == std::error_condition(EDQUOT, std::generic_category());
}

}  // namespace fh::engine::kopia
