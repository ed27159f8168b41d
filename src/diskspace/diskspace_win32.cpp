#include <windows.h>

#include <string>
#include <system_error>

#include "base/text.h"
#include "base/unique_handle.h"
#include "base/utf16.h"
#include "diskspace/diskspace.h"

namespace fh::diskspace {

Result<Space> Of(std::string_view path) {
  std::wstring wide = Widen(path);
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  ULARGE_INTEGER totalFree{};
  // The first figure already honours the caller's disk quota, which is what a restore needs.
  if (!::GetDiskFreeSpaceExW(wide.c_str(), &available, &total, &totalFree)) {
    return OsError(fmt::format("GetDiskFreeSpaceExW {}", Quote(path)), LastError());
  }
  return Space{available.QuadPart, total.QuadPart};
}

}  // namespace fh::diskspace
