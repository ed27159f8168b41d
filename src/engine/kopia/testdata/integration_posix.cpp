/*
 * Lets tests run Kopia as a user whom file permissions really stop, and counts the Kopia processes
 * still running by reading /proc. The folder must be filled before unprivilegedKopia is called,
 * since only entries present then change owner.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "engine/kopia/testdata/integration.h"

namespace fh::engine::kopia::testdata {

std::string unprivilegedKopia(const std::filesystem::path& kopia, const std::filesystem::path& dir) {
  if (::geteuid() != 0) return kopia.string();
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "";
  auto script = dir / "kopia-as-nobody.sh";
  std::ofstream(script) << "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
                        << kopia.string() << " \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  if (::chown(dir.c_str(), 65534, 65534) != 0) return "";
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    // lchown changes a symbolic link itself, not a target that may lie outside dir.
    if (::lchown(e.path().c_str(), 65534, 65534) != 0) return "";
  }
  return script.string();
}

void makeUnreadable(const std::filesystem::path& p) {
  ::chmod(p.c_str(), 0);
}

int kopiaProcessesUsing(const std::filesystem::path& configPath) {
  std::string needle = "KOPIA_CONFIG_PATH=" + configPath.string();
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Entries in environ end with a zero byte; including it keeps "/tmp/a" from matching
    // "/tmp/ab".
    if (env.find(needle + '\0') != std::string::npos) {
      // A killed process that nobody reaped yet is a zombie; it runs no more.
      std::ifstream stat(e.path() / "stat");
      std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      auto close = s.rfind(')');
      // The state letter stands two places after the last ')', as in "42 (kopia) Z"; the name
      // before it may hold parentheses too.
      if (close == std::string::npos || close + 2 >= s.size() || s[close + 2] != 'Z') ++n;
    }
  }
  return n;
}

}  // namespace fh::engine::kopia::testdata
