/*
 * Supplies the POSIX half of the console endpoint: finding its folder, reading the file and
 * writing it with restricted rights. defaultFolder gathers the facts and posixFolder decides on
 * them. writeRestricted settles the rights on the open descriptor before the first byte goes in,
 * and renames once the data is flushed and the file closed.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/environ.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "consoleendpoint/consoleendpoint.h"

namespace fh::consoleendpoint {
namespace {

Error errnoError(const std::string& op) {
  return OsError(op, std::error_code(errno, std::generic_category()));
}

// The reader group's id; none when the machine has no such group.
std::optional<gid_t> readerGroup() {
  // Holds the strings of the group entry; an entry too big for it makes the call fail, which
  // counts as no group.
  std::vector<char> buf(16384);
  struct group g {};
  struct group* res = nullptr;
  if (getgrnam_r(kReaderGroup, &g, buf.data(), buf.size(), &res) != 0 || res == nullptr) return std::nullopt;
  return res->gr_gid;
}

}  // namespace

std::string defaultFolder() {
  struct stat st {};
  bool exists = ::stat(kSystemFolder, &st) == 0 && S_ISDIR(st.st_mode);
  return posixFolder(PosixPlace{Getenv("ProgramData"), exists, ::geteuid() == 0, Getenv("XDG_RUNTIME_DIR")});
}

Result<std::string> readShared(const std::string& path) {
  return ReadFile(PathFromUtf8(path));
}

int64_t ProcessID() {
  return static_cast<int64_t>(::getpid());
}

Result<> writeRestricted(const std::string& tmp, const std::string& path, const std::string& data) {
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return errnoError("open " + tmp);
  // Owner only until the group is in place, so the token is never readable by others.
  mode_t mode = 0600;
  // The uid -1 leaves the owner unchanged. If the group cannot be set, the mode stays 0600 and the
  // write goes on.
  if (auto gid = readerGroup(); gid && ::fchown(fd.get(), static_cast<uid_t>(-1), *gid) == 0) mode = 0640;
  // open applies its mode just to a file it creates, so a leftover .tmp gets its rights here.
  if (::fchmod(fd.get(), mode) != 0) return errnoError("chmod " + tmp);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write " + tmp);
    }
    off += static_cast<size_t>(n);
  }
  // Flushed before the rename, so the final name does not come to stand for data that is not yet
  // on disk.
  if (::fsync(fd.get()) != 0) return errnoError("sync " + tmp);
  if (::close(fd.release()) != 0) return errnoError("close " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return errnoError("rename " + tmp);
  return {};
}

}  // namespace fh::consoleendpoint
