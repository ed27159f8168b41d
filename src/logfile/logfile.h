// The agent's rotating log file and the capture of a crashed run's standard error.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/logger.h"

namespace fh::logfile {

inline constexpr int64_t kDefaultMaxBytes = 5 * 1024 * 1024;
inline constexpr int kDefaultKeep = 3;

// The one line format of the log file, in the console and under the service alike:
// "2024-01-31 23:59:59.123 +01:00 [4242] text" -- local time with milliseconds and the zone's
// offset, the process id, then the entry's text (later lines of the entry indented).
std::string FormatLine(const Entry& e);

// A size-limited log file that rotates into N.log.1 .. N.log.keep. Writes never fail (a
// line that cannot be written is dropped and the file is reopened on the next line), so the
// logger never sees a failure of the file. Thread-safe.
class Rotating final : public Writer {
 public:
  // Opens (or creates) the live file at once; maxBytes <= 0 means 5 MiB, keep <= 0 means 3.
  static Result<std::shared_ptr<Rotating>> Open(std::filesystem::path path, int64_t maxBytes, int keep,
                                                Clock& clock = SystemClock());
  ~Rotating() override;

  // Each entry becomes one line in the format of FormatLine, whatever the logger's own prefix.
  Result<size_t> WriteEntry(const Entry& e) override;
  // Bytes from outside the logger are one entry of this process at the clock's time.
  Result<size_t> Write(std::string_view bytes) override;
  // Closes the file; closing a closed log does nothing.
  Result<> Close();

 private:
  Rotating(std::filesystem::path path, int64_t maxBytes, int keep, Clock& clock);
  void writeLine(const std::string& line);
  bool openLocked();
  void rotateLocked();
  std::filesystem::path numbered(int n) const;

  const std::filesystem::path path_;
  const int64_t maxBytes_;
  const int keep_;
  Clock& now_;
  std::mutex mu;
  std::ofstream f_;
  int64_t size_ = 0;
};

using Detach = std::function<void()>;

// Adds a copy of every line of the process logger to folder/base.log, announces a crash of the
// previous run (folder/base.crash.log, kept as .previous) and, when `captureStderr` is set,
// sends this run's standard error to the crash log. Failures only log a line; the returned
// function restores the logger's earlier output and closes the file.
Detach Attach(const std::filesystem::path& folder, const std::string& base, bool captureStderr);

// The previous run's crash report taken from `crashLog`: empty when there is none. Moves the
// file to crashLog.previous (or empties it), cuts the text to 4096 bytes with a note.
std::string TakePreviousCrash(const std::filesystem::path& crashLog);

// Makes `path` the process's standard error (opened for appending). Platform files.
Result<> RedirectStderr(const std::filesystem::path& path);

// Makes fatal signals, unhandled exceptions and std::terminate leave a line on standard
// error before the process dies, so a captured crash log is never empty. Platform files.
void InstallCrashReport(const char* program);

}  // namespace fh::logfile
