#include <windows.h>

#include <sddl.h>

#include <cstddef>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/environ.h"
#include "base/files.h"
#include "base/unique_handle.h"
#include "consoleendpoint/consoleendpoint.h"

namespace fh::consoleendpoint {
namespace {

Error lastError(const std::string& op) {
  return OsError(op, LastError());
}

// Protected DACL: full control for SYSTEM and Administrators, read for interactively signed-in
// users (the tray runs as one); nobody else, and nothing inherited from the folder.
constexpr wchar_t kSDDL[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;IU)";

// MinGW's headers declare FileRenameInfoEx only for _WIN32_WINNT values above the one we build
// with; the class number is fixed by the Windows API.
const auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames the open file `h` (opened with DELETE access) over `target` with POSIX semantics: the
// name switches at once even while readers hold the old file open with FILE_SHARE_DELETE, and
// they go on reading the old contents. False, with the last error set, where Windows or the file
// system does not offer it (older Windows 10 builds, FAT; Wine answers ERROR_INVALID_PARAMETER)
// or when a reader opened the file without sharing deletion.
bool renameReplacingOpenFile(HANDLE h, const std::wstring& target) {
  size_t nameBytes = target.size() * sizeof(wchar_t);
  std::vector<std::byte> buf(offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, target.data(), nameBytes);
  return SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size())) != 0;
}

}  // namespace

std::string defaultFolder() {
  auto env = Getenv("ProgramData");
  return (env && !env->empty() ? *env : "C:\\ProgramData") + "\\Fernhollow";
}

int64_t ProcessID() {
  return static_cast<int64_t>(GetCurrentProcessId());
}

Result<> writeRestricted(const std::string& tmp, const std::string& path, const std::string& data) {
  LocalPtr<void> sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSDDL, SDDL_REVISION_1, sd.out(), nullptr)) {
    return lastError("security descriptor");
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd.get(), FALSE};
  std::wstring wtmp = PathFromUtf8(tmp).wstring();
  // DELETE access, so the handle itself can rename the file into place.
  UniqueHandle h(
      CreateFileW(wtmp.c_str(), GENERIC_WRITE | DELETE, 0, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return lastError("open " + tmp);
  DWORD written = 0;
  if (!::WriteFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
      written != data.size()) {
    return lastError("write " + tmp);
  }
  if (!FlushFileBuffers(h.get())) return lastError("sync " + tmp);
  // A plain rename is refused with ERROR_ACCESS_DENIED while anyone has the old file open, and
  // the tray reads it at any moment; the POSIX-semantics rename is not.
  std::wstring wpath = PathFromUtf8(path).wstring();
  if (renameReplacingOpenFile(h.get(), wpath)) return {};
  h.reset();
  // Without it, a reader blocks the replacement for as long as it holds the file (the tray for a
  // moment, an editor or a virus scanner longer); try again for about a second before giving up.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    DWORD err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt == 100) {
      SetLastError(err);
      return lastError("rename " + tmp);
    }
    Sleep(10);
  }
}

Result<std::string> readShared(const std::string& path) {
  // Shared for deletion, so the agent can rename a new file over this one while it is read.
  UniqueHandle h(CreateFileW(PathFromUtf8(path).wstring().c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return lastError("open " + path);
  std::string data;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return lastError("read " + path);
    if (n == 0) return data;
    data.append(buf, n);
  }
}

}  // namespace fh::consoleendpoint
