/*
 * Holds the file helpers that need only the standard library; WriteFile and RestrictToOwner, which
 * they call, are implemented per platform.
 */
#include "base/files.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace fh {

std::filesystem::path PathFromUtf8(std::string_view s) {
  // A char8_t string is read as UTF-8 on every platform, while plain char would be taken in the
  // native narrow encoding on Windows.
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string PathToUtf8(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

Result<std::string> ReadFile(const std::filesystem::path& p) {
  std::error_code ec;
  auto status = std::filesystem::status(p, ec);
  // A missing file can be reported by its type with no error set; giving it a code lets callers
  // test for one condition.
  if (!ec && status.type() == std::filesystem::file_type::not_found) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) return OsError("open " + PathToUtf8(p), ec);
  // On POSIX a directory can open as a stream and fail only when read, so it is turned away here
  // with its own code.
  if (std::filesystem::is_directory(status)) {
    return OsError("read " + PathToUtf8(p), std::make_error_code(std::errc::is_a_directory));
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) return OsError("open " + PathToUtf8(p), std::make_error_code(std::errc::permission_denied));
  std::string data;
  char buf[64 * 1024];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) data.append(buf, static_cast<size_t>(in.gcount()));
  if (in.bad()) return OsError("read " + PathToUtf8(p), std::make_error_code(std::errc::io_error));
  return data;
}

Result<> WriteFileAtomic(const std::filesystem::path& p, std::string_view data, FileMode mode) {
  // The temporary sits beside the target, so the rename stays within one folder.
  std::filesystem::path tmp = p;
  tmp += ".tmp";
  if (auto r = WriteFile(tmp, data, mode); !r) return r;
  std::error_code ec;
  std::filesystem::rename(tmp, p, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return OsError("rename " + PathToUtf8(tmp), ec);
  }
  return {};
}

Result<> MakeDirs(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) return OsError("mkdir " + PathToUtf8(p), ec);
  return {};
}

Result<> MakeOwnerOnlyDirs(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return {};
  // Parents come first. A relative name such as "a" has no parent and a root is its own, so both
  // end the recursion.
  if (p.has_parent_path() && p.parent_path() != p) {
    if (auto r = MakeOwnerOnlyDirs(p.parent_path()); !r) return r;
  }
  if (!std::filesystem::create_directory(p, ec) && ec) return OsError("mkdir " + PathToUtf8(p), ec);
  return RestrictToOwner(p, true);
}

}  // namespace fh
