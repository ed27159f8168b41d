/*
 * Opens the tray's log in steps: folder, file, logger. A failed step yields a sink that ignores
 * its lines, so callers need no error path for logging.
 */
#include <filesystem>

#include "base/files.h"
#include "tray/session.h"

namespace fh::tray {

LogFunc openTrayLog(const std::string& cacheDir) {
  if (cacheDir.empty()) return [](std::string_view) {};
  auto folder = PathFromUtf8(cacheDir) / "Fernhollow";
  if (!MakeDirs(folder)) return [](std::string_view) {};
  auto w = openTruncated(PathToUtf8(folder / "tray.log"));
  if (!w) return [](std::string_view) {};
  auto logger = std::make_shared<Logger>(*w, Logger::kStdFlags);
  return [logger](std::string_view line) { logger->Print(line); };
}

}  // namespace fh::tray
