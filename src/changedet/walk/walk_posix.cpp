#define OPENSSL_SUPPRESS_DEPRECATED  // the direct digest functions: see crypto/sha256.cpp
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "changedet/walk/walk.h"

namespace fh::changedet::walk {
namespace {

// Feeds each entry to the digest as its path relative to the root, a NUL and its facts as
// fixed-width little-endian numbers, so that no two different listings feed the same bytes.
class Walker {
 public:
  explicit Walker(const Context& ctx) : ctx_(ctx) { SHA256_Init(&sha_); }

  // The facts of one entry; `err` is the errno of a failed look, 0 for none.
  void entry(const std::string& rel, const struct stat* st, int err) {
    SHA256_Update(&sha_, rel.data(), rel.size() + 1);  // with its terminating NUL
    uint64_t facts[6] = {};
    if (st != nullptr) {
      facts[0] = static_cast<uint64_t>(st->st_size);
      facts[1] = static_cast<uint64_t>(st->st_mtim.tv_sec);
      facts[2] = static_cast<uint64_t>(st->st_mtim.tv_nsec);
      facts[3] = static_cast<uint64_t>(st->st_ino);
      facts[4] = static_cast<uint64_t>(st->st_mode);
    }
    facts[5] = static_cast<uint64_t>(err);
    unsigned char bytes[sizeof facts];
    for (size_t i = 0; i < std::size(facts); ++i) {
      for (size_t b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<unsigned char>(facts[i] >> (8 * b));
    }
    SHA256_Update(&sha_, bytes, sizeof bytes);
  }

  // Everything below the open folder `fd` (taken over and closed), in name order.
  fh::Result<> folder(int fd, const std::string& rel) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int err = errno;
      ::close(fd);
      entry(rel + "/", nullptr, err);
      return Ok();
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    if (errno != 0) entry(rel + "/", nullptr, errno);  // a listing cut short weighs as such
    std::sort(names.begin(), names.end());
    int dfd = ::dirfd(d);
    fh::Result<> out = Ok();
    for (const std::string& name : names) {
      if (++seen_ % 1024 == 0) {
        if (auto done = ctx_.Err(); !done) {
          out = std::move(done.error());
          break;
        }
      }
      std::string path = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        entry(path, nullptr, errno);
        continue;
      }
      entry(path, &st, 0);
      if (!S_ISDIR(st.st_mode)) continue;
      int sub = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        entry(path + "/", nullptr, errno);
        continue;
      }
      out = folder(sub, path);
      if (!out) break;
    }
    ::closedir(d);
    return out;
  }

  int64_t digest() {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256_Final(md, &sha_);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | md[i];
    int64_t fp = static_cast<int64_t>(v);
    return fp == 0 ? 1 : fp;  // 0 is "no cursor"
  }

 private:
  const Context& ctx_;
  SHA256_CTX sha_;
  uint64_t seen_ = 0;
};

Error rootError(std::string_view root, int err) {
  return OsError(fmt::format("read {:?}", root), std::error_code(err, std::generic_category()));
}

}  // namespace

fh::Result<int64_t> Fingerprint(const Context& ctx, std::string_view root) {
  if (auto done = ctx.Err(); !done) return std::move(done.error());
  std::string path(root);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return rootError(root, errno);
  Walker w(ctx);
  w.entry("", &st, 0);
  if (!S_ISDIR(st.st_mode)) return w.digest();
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return rootError(root, errno);
  if (auto r = w.folder(fd, ""); !r) return std::move(r.error());
  return w.digest();
}

bool Detector::Available(const Context&, std::string_view root) {
  struct stat st {};
  return ::stat(std::string(root).c_str(), &st) == 0;
}

}  // namespace fh::changedet::walk
