// The process-wide line logger: one entry per call, to a swappable output.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/time.h"

namespace fh {

// How serious a log entry is. kUnset: the caller did not say (lines from packages that log
// plain text); a destination that files entries by severity then judges from the words.
enum class Level { kUnset, kInfo, kWarning, kError };

// One log entry as the logger hands it to a destination.
struct Entry {
  Time time;
  int64_t pid = 0;
  Level level = Level::kUnset;
  // The message without a final line end; a message of several lines keeps one entry, its
  // later lines indented by four spaces.
  std::string_view text;
  // The whole line for a plain stream: the logger's date/time prefix (by its flags), the
  // text and "\n".
  std::string_view line;
};

// Receives whole log lines (each ends in "\n"). Implementations are called under the
// logger's lock, one entry at a time.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
  // A destination that formats entries itself (a log file, the Event Log) overrides this;
  // a plain stream receives the formatted line.
  virtual Result<size_t> WriteEntry(const Entry& e) { return Write(e.line); }
};

// Writes to the process's standard error.
std::shared_ptr<Writer> StderrWriter();
// Writes every entry to each writer in order; a failing writer does not stop the others.
std::shared_ptr<Writer> MultiWriter(std::vector<std::shared_ptr<Writer>> writers);

// The text of a message as one entry: trailing line ends removed, carriage returns dropped,
// every later line indented by four spaces.
std::string EntryText(std::string_view msg);

class Logger {
 public:
  // Flag bits: what the logger puts before each line ("2009/01/23 01:23:23 [4242] ").
  static constexpr int kDate = 1;
  static constexpr int kTime = 2;
  static constexpr int kMicroseconds = 4;
  static constexpr int kPid = 8;  // this process's id in brackets, after the date and time
  static constexpr int kStdFlags = kDate | kTime;

  explicit Logger(std::shared_ptr<Writer> out, int flags = kStdFlags) : out_(std::move(out)), flags_(flags) {}

  void SetOutput(std::shared_ptr<Writer> out);
  std::shared_ptr<Writer> Output() const;
  void SetFlags(int flags);
  int Flags() const;

  // Writes `msg` as one entry of the given level.
  void Log(Level level, std::string_view msg);
  // Writes `msg` as one entry whose level the destination judges.
  void Print(std::string_view msg) { Log(Level::kUnset, msg); }
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Writer> out_;
  int flags_;
};

// The process-wide logger (standard error; date, time and process id) that every package
// writes to.
Logger& StdLogger();

// An entry whose level the destination judges from its words: for text relayed from
// elsewhere (another program's output). This program's own lines state their level below.
template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  StdLogger().Print(fmt::format(f, std::forward<Args>(args)...));
}
// Entries whose caller knows how serious they are.
template <class... Args>
void LogInfof(fmt::format_string<Args...> f, Args&&... args) {
  StdLogger().Log(Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void LogWarnf(fmt::format_string<Args...> f, Args&&... args) {
  StdLogger().Log(Level::kWarning, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void LogErrorf(fmt::format_string<Args...> f, Args&&... args) {
  StdLogger().Log(Level::kError, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace fh
