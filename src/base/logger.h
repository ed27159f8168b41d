// The process-wide line logger: one line per call, to a swappable output.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace fh {

// Receives whole log lines (each ends in "\n"). Implementations are called under the
// logger's lock, one line at a time.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// Writes to the process's standard error.
std::shared_ptr<Writer> StderrWriter();
// Writes every line to each writer in order; a failing writer does not stop the others.
std::shared_ptr<Writer> MultiWriter(std::vector<std::shared_ptr<Writer>> writers);

class Logger {
 public:
  // Flag bits: what the logger puts before each line ("2009/01/23 01:23:23 ").
  static constexpr int kDate = 1;
  static constexpr int kTime = 2;
  static constexpr int kMicroseconds = 4;
  static constexpr int kStdFlags = kDate | kTime;

  explicit Logger(std::shared_ptr<Writer> out, int flags = kStdFlags) : out_(std::move(out)), flags_(flags) {}

  void SetOutput(std::shared_ptr<Writer> out);
  std::shared_ptr<Writer> Output() const;
  void SetFlags(int flags);
  int Flags() const;

  // Writes `msg` as one line (a missing final line feed is added).
  void Print(std::string_view msg);
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Writer> out_;
  int flags_;
};

// The process-wide logger (standard error, date and time) that every package writes to.
Logger& StdLogger();

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  StdLogger().Print(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace fh
