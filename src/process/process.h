// Child processes: start a program with its own environment and priority, stream its output,
// and end it together with everything it started when the context ends.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace fh::process {

struct Command {
  // An absolute path, or a bare name that the operating system looks up on the search path
  // (on Windows ".exe" is added).
  std::string Program;
  std::vector<std::string> Args;
  // "NAME=value" entries added after the inherited environment; an entry replaces an
  // inherited variable of the same name (without regard to case on Windows).
  std::vector<std::string> Env;
  std::string Dir;  // working folder; empty keeps the caller's
  // Below-normal CPU priority and idle-class I/O (nice 10 and the idle I/O class on Linux,
  // BELOW_NORMAL_PRIORITY_CLASS on Windows).
  bool LowPriority = false;
};

// Receives the bytes of one output stream as they arrive. Each stream's sink is called from
// one thread at a time, never concurrently with itself.
using Sink = std::function<void(std::string_view)>;

// The category of the error code of a program that ran but did not succeed: a value of 0
// or more is its exit status ("exit status N"), a negative value the POSIX signal that ended
// it ("signal: killed").
const std::error_category& ExitCategory();

// Runs the program to its end, feeding standard output and standard error to the sinks
// (either may be empty: the stream is read and dropped). Standard input is empty.
// The child runs in a process group (POSIX) or job object (Windows) of its own; when `ctx`
// ends, the whole group is killed and Run returns the context's error once the output is
// closed. Errors: failing to start ("start PROGRAM: ..." with the OS code), the context's
// error, or an exit failure (code() in ExitCategory(), text "exit status N").
Result<> Run(const Context& ctx, const Command& cmd, const Sink& out, const Sink& err);

// The exit status of an exit failure; -1 when the error is not one or a signal ended it.
int ExitCode(const Error& e);

// Collects bytes up to a limit and silently drops the rest.
class BoundedBuffer {
 public:
  explicit BoundedBuffer(size_t max) : max_(max) {}
  void Write(std::string_view b) {
    if (buf_.size() < max_) buf_.append(b.substr(0, max_ - buf_.size()));
  }
  const std::string& str() const { return buf_; }

 private:
  std::string buf_;
  size_t max_;
};

// Cuts a byte stream into lines ending at "\n" (a "\r" before it is removed). A line longer
// than `maxLine` bytes is an error ("token too long"), after which no more lines are given.
class LineSplitter {
 public:
  explicit LineSplitter(size_t maxLine = 256 * 1024) : max_(maxLine) {}
  // Calls `line` for each completed line; stops early and returns false when `line` does.
  bool Write(std::string_view b, const std::function<bool(std::string_view)>& line);
  // The last, unterminated line (if any) at the end of the stream.
  bool Finish(const std::function<bool(std::string_view)>& line);
  bool failed() const { return failed_; }

 private:
  std::string pending_;
  size_t max_;
  bool failed_ = false;
};

}  // namespace fh::process
