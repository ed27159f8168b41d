/*
 * Implements the file helpers with POSIX calls: writes go through a raw descriptor, so the mode is
 * set before any data and the data is synced before success is reported, and access is judged by
 * mode bits.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/unique_fd.h"

namespace fh {
namespace {
std::error_code lastError() {
  return {errno, std::generic_category()};
}
mode_t modeBits(FileMode m) {
  return m == FileMode::kOwnerOnly ? 0600 : 0644;
}
}  // namespace

Result<> WriteFile(const std::filesystem::path& p, std::string_view data, FileMode mode) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, modeBits(mode)));
  if (!fd) return OsError("open " + p.string(), lastError());
  // The mode of an existing file is not changed by open; set it explicitly.
  if (::fchmod(fd.get(), modeBits(mode)) != 0) return OsError("chmod " + p.string(), lastError());
  const char* at = data.data();
  size_t left = data.size();
  while (left > 0) {
    // A write may take fewer bytes than asked, so the position advances by what it took.
    ssize_t n = ::write(fd.get(), at, left);
    if (n < 0) {
      // A signal came before any byte was written: the same range is tried again.
      if (errno == EINTR) continue;
      return OsError("write " + p.string(), lastError());
    }
    at += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return OsError("sync " + p.string(), lastError());
  // Closed by hand so that an error from close reaches the caller.
  if (::close(fd.release()) != 0) return OsError("close " + p.string(), lastError());
  return {};
}

bool IsLinkOrReparsePoint(const std::filesystem::path& p) {
  // lstat examines the link itself, where stat would follow it.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void RestrictNewFiles() {
  ::umask(077);
}

Result<> RestrictToOwner(const std::filesystem::path& p, bool isDir) {
  if (::chmod(p.c_str(), isDir ? 0700 : 0600) != 0) return OsError("chmod " + p.string(), lastError());
  return {};
}

bool IsOwnerOnly(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  // One group or other bit is enough to fail: 0600 & 077 is 0, but 0644 & 077 is 044.
  return (st.st_mode & 077) == 0;
}

}  // namespace fh
