#include <sys/statvfs.h>

#include <cerrno>
#include <string>

#include "base/text.h"
#include "diskspace/diskspace.h"

namespace fh::diskspace {

Result<Space> Of(std::string_view path) {
  struct statvfs st {};
  if (::statvfs(std::string(path).c_str(), &st) != 0) {
    return OsError(fmt::format("statvfs {}", Quote(path)), {errno, std::generic_category()});
  }
  // f_bavail leaves out the blocks reserved for the superuser, as the caller's own writes would.
  return Space{static_cast<uint64_t>(st.f_bavail) * st.f_frsize, static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
}

}  // namespace fh::diskspace
