/*
 * Implements the single-instance slot, the cache folder lookup and the log file with POSIX calls.
 * The slot is an flock held through an open descriptor: acquire() takes it, moves hand it on, and
 * closing the descriptor gives it up.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/environ.h"
#include "base/unique_fd.h"
#include "tray/session.h"

namespace fh::tray {

namespace {

// Call it right after the failing call, since later calls may overwrite errno.
std::error_code lastErrno() {
  return std::error_code(errno, std::generic_category());
}

class FdWriter final : public Writer {
 public:
  explicit FdWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> Write(std::string_view bytes) override {
    size_t done = 0;
    // write() may accept only part of the bytes or be interrupted by a signal, so the loop goes on
    // from `done` until everything is out.
    while (done < bytes.size()) {
      auto n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return OsError("write tray log", lastErrno());
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  UniqueFd fd_;
};

}  // namespace

Result<SingleInstance> SingleInstance::acquire(const std::string& name) {
  std::string path;
  if (auto dir = Getenv("XDG_RUNTIME_DIR"); dir && !dir->empty()) {
    path = *dir + "/" + name + ".lock";
  } else {
    path = fmt::format("/tmp/{}-{}.lock", name, ::getuid());
  }
  // O_CLOEXEC keeps the descriptor out of programs started from here, which could otherwise hold
  // the lock after this process ends. O_NOFOLLOW refuses a symbolic link as the last part of the
  // path.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return OsError(fmt::format("open {}", path), lastErrno());
  SingleInstance s;
  // flock locks belong to the open file: a second open in this process is refused as well.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another holder, which is a normal result with held() false; other errors
    // are real failures.
    if (errno != EWOULDBLOCK) return OsError(fmt::format("lock {}", path), lastErrno());
    return s;
  }
  // Without release(), `fd` would close on return and drop the lock.
  s.handle_ = fd.release();
  s.held_ = true;
  return s;
}

SingleInstance::SingleInstance(SingleInstance&& o) noexcept
    : handle_(std::exchange(o.handle_, -1)), held_(std::exchange(o.held_, false)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& o) noexcept {
  if (this != &o) {
    // Gives up this object's own slot before taking over the other one.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(o.handle_, -1);
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

SingleInstance::~SingleInstance() {
  // Closing releases the lock while the file stays on disk; its existence alone does not mark a
  // running instance.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::string userCacheDir() {
  // A relative path is ignored and the lookup falls through to HOME.
  if (auto x = Getenv("XDG_CACHE_HOME"); x && !x->empty() && x->front() == '/') return *x;
  if (auto h = Getenv("HOME"); h && !h->empty()) return *h + "/.cache";
  return "";
}

Result<std::shared_ptr<Writer>> openTruncated(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return OsError(fmt::format("open {}", path), lastErrno());
  // The mode of open only applies to a new file; a file from an earlier start keeps its own.
  if (::fchmod(fd.get(), 0600) != 0) return OsError(fmt::format("chmod {}", path), lastErrno());
  return std::shared_ptr<Writer>(std::make_shared<FdWriter>(std::move(fd)));
}

}  // namespace fh::tray
