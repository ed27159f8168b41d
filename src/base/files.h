// File helpers: whole-file reads and writes, atomic replacement, owner-only folders and files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fh {

// UTF-8 text and paths convert at this one place (on Windows a path holds UTF-16).
std::filesystem::path PathFromUtf8(std::string_view s);
std::string PathToUtf8(const std::filesystem::path& p);

enum class FileMode {
  kOwnerOnly,  // 0600; on Windows the agent's account and administrators only
  kReadable,   // 0644
};

Result<std::string> ReadFile(const std::filesystem::path& p);
// Writes in place with the given mode (the mode is applied also when the file existed).
Result<> WriteFile(const std::filesystem::path& p, std::string_view data, FileMode mode);
// Writes `p` + ".tmp" with the mode, flushes it, then renames it over `p`, so a reader sees
// the old or the new content, never a part.
Result<> WriteFileAtomic(const std::filesystem::path& p, std::string_view data, FileMode mode);
// Creates the folder and its parents; folders this creates are owner-only (0700, or the
// owner-only ACL on Windows). An existing folder is left as it is.
Result<> MakeOwnerOnlyDirs(const std::filesystem::path& p);
// Creates the folder and its parents readable by everyone (0755).
Result<> MakeDirs(const std::filesystem::path& p);
// Restricts an existing file or folder to its owner (and administrators on Windows).
Result<> RestrictToOwner(const std::filesystem::path& p, bool isDir);
// True when `p` itself (not what it points to) is a symbolic link, or on Windows a reparse
// point that stands for another name (junctions and mount points too): something a write must
// never pass through unasked.
bool IsLinkOrReparsePoint(const std::filesystem::path& p);
// Makes files and folders this process creates from now on owner-only unless asked otherwise
// (umask 077 on POSIX, whatever the shell that started it had). On Windows new files take
// their folder's ACL, which the agent's folders restrict already: nothing to do there.
void RestrictNewFiles();
// True when only the owner (and, on Windows, administrators and the system) may read it.
bool IsOwnerOnly(const std::filesystem::path& p);

}  // namespace fh
