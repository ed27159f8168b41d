/*
 * Supplies the POSIX side of folder browsing: reading a folder's items, sizing one item, finding
 * the roots and listing the users' home folders. Links are described as themselves and not
 * followed, both in readItems and in itemSize, so the two agree on what an item is. Roots only
 * fetches the mount table and leaves its parsing to rootsFromMounts.
 */
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/files.h"
#include "fsbrowse/fsbrowse.h"

namespace fh::fsbrowse {

const char kSeparator = '/';

std::string readPathFor(std::string_view path) {
  return std::string(path);
}

Result<std::vector<RawItem>> readItems(const std::string& dir) {
  // readdir reports each item's type without a stat per item, which matters for large folders.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return OsError("opendir", std::error_code(errno, std::generic_category()));
  std::vector<RawItem> items;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, and the
    // lstat below may have left a value in it.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems do not report a type. If lstat fails too, the type stays unknown and the
    // item is listed as neither folder nor link.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      std::string full = dir + (dir.ends_with('/') ? "" : "/") + std::string(name);
      if (::lstat(full.c_str(), &st) == 0) type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    items.push_back(RawItem{std::string(name), type == DT_DIR, type == DT_LNK});
  }
  // Saved before closedir, which may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return OsError("readdir", std::error_code(err, std::generic_category()));
  return items;
}

Result<int64_t> itemSize(const std::string& readPath) {
  struct stat st {};
  // For a link this gives the size of the link itself, not of its target.
  if (::lstat(readPath.c_str(), &st) != 0) return OsError("lstat", std::error_code(errno, std::generic_category()));
  return static_cast<int64_t>(st.st_size);
}

Result<std::vector<Root>> Roots() {
  auto mounts = ReadFile("/proc/self/mounts");
  if (!mounts) return std::vector<Root>{{"/", "/"}};  // no mount table: the one tree there is
  return rootsFromMounts(*mounts);
}

std::vector<std::string> profileFolders() {
  // Ordinary accounts start at uid 1000; system and service accounts have lower ids.
  static std::mutex mu;  // the passwd enumeration is process-wide state
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  setpwent();
  char buf[4096];
  struct passwd pw {};
  struct passwd* res = nullptr;
  while (getpwent_r(&pw, buf, sizeof buf, &res) == 0 && res != nullptr) {
    if (res->pw_uid < 1000 || res->pw_dir == nullptr || res->pw_dir[0] == '\0') continue;
    std::error_code ec;
    if (!std::filesystem::is_directory(res->pw_dir, ec)) continue;
    // Copies the path, since the strings in `res` lie in `buf` and the next call overwrites them.
    out.emplace_back(res->pw_dir);
  }
  endpwent();
  return out;
}

}  // namespace fh::fsbrowse
