/*
 * Supplies the Windows side of folder browsing: folder reading through the find API, sizes through
 * file attributes, roots from the drive mask and profile folders from the registry. Drive paths
 * are turned into the extended-length form by readPathFor before readItems and itemSize see them.
 * Text crosses between UTF-8 and UTF-16 at the system calls, so callers deal in UTF-8 only.
 */
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/unique_handle.h"
#include "base/utf16.h"
#include "fsbrowse/fsbrowse.h"

namespace fh::fsbrowse {
namespace {

// Closes the key when the scope ends, so the early returns and `continue` statements in
// profileFolders leave no key open.
struct KeyCloser {
  HKEY key = nullptr;
  ~KeyCloser() {
    if (key != nullptr) RegCloseKey(key);
  }
};

}  // namespace

const char kSeparator = '\\';

std::string readPathFor(std::string_view path) {
  // Drive paths are read in the extended-length form, so folders deeper than MAX_PATH open.
  if (!path.starts_with("\\\\") && path.size() >= 2 && path[1] == ':') {
    // The extended form is taken literally: no "/" separators, "." or ".." segments, so the
    // path is cleaned first.
    return "\\\\?\\" + joinPath(path, "");
  }
  // Paths starting with two backslashes, such as UNC or already extended ones, and paths without a
  // drive pass through unchanged.
  return std::string(path);
}

Result<std::vector<RawItem>> readItems(const std::string& dir) {
  std::wstring pattern = Widen(dir);
  // The find call takes a pattern, not a folder, so "C:\data" becomes "C:\data\*".
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    return OsError("FindFirstFileExW", LastError());
  }
  std::vector<RawItem> items;
  DWORD err = ERROR_SUCCESS;
  do {
    std::wstring_view name(data.cFileName);
    // In a do-while, `continue` jumps to the condition, so the next item is still fetched.
    if (name == L"." || name == L"..") continue;
    // Symbolic links and junctions are reparse points with these tags; they are not folders here.
    bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
    // A link to a folder carries the directory attribute too, hence the `!link`.
    bool dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link;
    items.push_back(RawItem{Narrow(name), dir, link});
  } while (FindNextFileW(h, &data));
  // Read before FindClose, which may change the last error. FindNextFileW returns false at the end
  // and on failure alike; only ERROR_NO_MORE_FILES means the listing is complete.
  err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) {
    return OsError("FindNextFileW", std::error_code(static_cast<int>(err), std::system_category()));
  }
  return items;
}

Result<int64_t> itemSize(const std::string& readPath) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(PathFromUtf8(readPath).c_str(), GetFileExInfoStandard, &data)) {
    return OsError("GetFileAttributesExW", LastError());
  }
  // The size arrives in two 32-bit halves. The high one is widened before the shift, or its bits
  // would be lost: high 1 and low 5 give 4294967301.
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

Result<std::vector<Root>> Roots() {
  DWORD mask = GetLogicalDrives();
  if (mask == 0) {
    return OsError("GetLogicalDrives", LastError());
  }
  std::vector<Root> out;
  for (int i = 0; i < 26; ++i) {
    // Bit 0 stands for A:, so a mask of 12 (bits 2 and 3) yields C: and D:.
    if ((mask & (DWORD{1} << i)) == 0) continue;
    std::string name = std::string(1, static_cast<char>('A' + i)) + ":";
    out.push_back(Root{name, name + "\\"});
  }
  return out;
}

std::vector<std::string> profileFolders() {
  std::vector<std::string> out;
  KeyCloser list;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", 0, KEY_READ,
                    &list.key) != ERROR_SUCCESS) {
    return out;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // Set anew on each pass, because the call replaces the buffer's capacity with the length of
    // the name it found.
    DWORD len = 256;
    LONG rc = RegEnumKeyExW(list.key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return {};  // a failed enumeration gives no profiles
    std::wstring sid(name, len);
    if (!sid.starts_with(L"S-1-5-21-")) continue;  // ordinary accounts; service accounts are skipped
    KeyCloser sub;
    if (RegOpenKeyExW(list.key, sid.c_str(), 0, KEY_READ, &sub.key) != ERROR_SUCCESS) continue;
    // The value is read as stored (REG_EXPAND_SZ is not expanded).
    wchar_t value[1024];
    // Holds back one character of the buffer for the terminator written below, as a registry
    // string may be stored without one.
    DWORD size = sizeof(value) - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(sub.key, L"ProfileImagePath", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
      continue;
    }
    // `size` now counts the bytes received, so 40 bytes put the terminator at index 20.
    value[size / sizeof(wchar_t)] = L'\0';
    std::wstring path(value);
    if (path.empty()) continue;
    std::error_code ec;
    // Leaves out profiles whose folder is gone while the registry entry remains.
    if (!std::filesystem::is_directory(std::filesystem::path(path), ec)) continue;
    out.push_back(PathToUtf8(std::filesystem::path(path)));
  }
  return out;
}

}  // namespace fh::fsbrowse
