/*
 * Finds programs and sorts error codes through the Windows API, under the same function names as
 * locate_posix.cpp. Paths stay wide strings inside, and lookPath narrows its result only on
 * return.
 */
#include <windows.h>

#include "base/files.h"
#include "base/text.h"
#include "base/unique_handle.h"
#include "base/utf16.h"
#include "engine/kopia/internal.h"

namespace fh::engine::kopia {

std::string programName() {
  return "kopia.exe";
}

fh::Result<std::filesystem::path> selfPath() {
  // Windows paths hold at most 32767 characters, which leaves room for the terminating null.
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) return OsError("locate this program", LastError());
  buf.resize(n);
  std::filesystem::path p(buf);
  std::error_code ec;
  auto resolved = std::filesystem::canonical(p, ec);  // symbolic links resolved when possible
  return ec ? p : resolved;
}

fh::Result<std::string> lookPath(const std::string& name) {
  std::wstring wide = Widen(name);
  std::wstring found(32768, L'\0');
  DWORD n = ::SearchPathW(nullptr, wide.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
  // When the buffer is too small SearchPathW returns the size it needs, so a value at or past the
  // buffer's size is no path.
  if (n == 0 || n >= found.size()) {
    return Errorf("exec: {}: executable file not found in %PATH%", Quote(name));
  }
  found.resize(n);
  return Narrow(found);
}

bool isNotFound(const std::error_code& code) {
  // The same number means something else in another category, so the category is checked first.
  return code.category() == std::system_category() &&
         (code.value() == ERROR_FILE_NOT_FOUND || code.value() == ERROR_PATH_NOT_FOUND);
}

bool isDiskFull(const std::error_code& code) {
  if (code == std::errc::no_space_on_device) return true;
  return code.category() == std::system_category() &&
         (code.value() == ERROR_DISK_FULL || code.value() == ERROR_HANDLE_DISK_FULL);
}

}  // namespace fh::engine::kopia
