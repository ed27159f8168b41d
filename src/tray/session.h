// What the tray needs of the desktop session: one instance per session and its log file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "tray/tray.h"

namespace fh::tray {

// The name of the tray's instance slot in a session.
inline constexpr const char* kInstanceName = "FernhollowTraySingleton";

// Holds the session's instance slot `name` while it lives. On Windows the slot is a named mutex
// in the session's namespace; elsewhere an exclusive lock on a file in the user's runtime folder
// ($XDG_RUNTIME_DIR, else the temporary folder with the user id in the name). Movable.
class SingleInstance {
 public:
  // held() is false when another holder exists (in this or another process of the session).
  static Result<SingleInstance> acquire(const std::string& name);
  bool held() const { return held_; }

  SingleInstance(SingleInstance&& o) noexcept;
  SingleInstance& operator=(SingleInstance&& o) noexcept;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

 private:
  SingleInstance() = default;
  intptr_t handle_ = -1;  // a file descriptor, or a HANDLE on Windows
  bool held_ = false;
};

// The user's cache folder: %LOCALAPPDATA% on Windows, else $XDG_CACHE_HOME or ~/.cache. Empty
// when unknown.
std::string userCacheDir();

// The tray's log: <cache>/Fernhollow/tray.log, emptied at every start (folder 0755, file 0600),
// each line stamped "2006/01/02 15:04:05 ". When the folder or the file cannot be made the log
// drops everything. The returned sink is thread-safe and closes the file with its last copy.
LogFunc openTrayLog(const std::string& cacheDir);

// Platform part of openTrayLog: creates or empties the file with owner-only access.
Result<std::shared_ptr<Writer>> openTruncated(const std::string& path);

}  // namespace fh::tray
