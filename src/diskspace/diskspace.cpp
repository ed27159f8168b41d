#include "diskspace/diskspace.h"

#include <filesystem>
#include <system_error>

#include "base/files.h"

namespace fh::diskspace {

Result<Space> OfNearest(std::string_view path) {
  namespace fs = std::filesystem;
  fs::path p = PathFromUtf8(path).lexically_normal();
  // lexically_normal keeps a trailing separator ("a/b/"), whose parent would be "a/b" again.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  if (p.empty()) p = ".";
  while (true) {
    std::error_code ec;
    // A file is not a folder: GetDiskFreeSpaceExW refuses one, so its folder answers for it.
    if (auto st = fs::status(p, ec); !ec && fs::is_directory(st)) break;
    fs::path parent = p.parent_path();
    if (parent.empty()) parent = ".";  // the parent of a lone relative name is the working folder
    if (parent == p) break;            // a volume root: let Of report why it cannot be read
    p = parent;
  }
  return Of(PathToUtf8(p));
}

}  // namespace fh::diskspace
