#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "agent/instance.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace fh::agent {

struct InstanceLock::Impl {
  UniqueFd fd;  // flock is released when the descriptor closes
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceLock::~InstanceLock() = default;

namespace {

std::string readPid(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return {};
  long long pid = 0;
  if (!ParseInt(TrimSpace(std::string_view(buf, static_cast<size_t>(n))), pid) || pid <= 0) return {};
  return std::to_string(pid);
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> LockState(const std::string& stateDB) {
  auto path = lockPathFor(stateDB);
  if (auto r = MakeOwnerOnlyDirs(path.parent_path()); !r) return std::move(r.error()).wrap("lock state");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    return OsError("lock state: open " + PathToUtf8(path), std::error_code(errno, std::generic_category()));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return Error(kAlreadyRunning, alreadyRunningSentence(readPid(fd.get())));
    return OsError("lock state: lock " + PathToUtf8(path), std::error_code(err, std::generic_category()));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
    return OsError("lock state: write " + PathToUtf8(path), std::error_code(errno, std::generic_category()));
  }
  auto impl = std::make_unique<InstanceLock::Impl>();
  impl->fd = std::move(fd);
  return std::make_unique<InstanceLock>(std::move(impl));
}

}  // namespace fh::agent
