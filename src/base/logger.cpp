/*
 * Turns each message into one timed entry and hands it to the current output, such as standard
 * error or a fan-out over several writers. Log folds the message with EntryText, then builds the
 * prefix under the mutex and calls WriteEntry, which for a plain stream comes down to Write of the
 * finished line. The same mutex guards the output and the flags. A writer must not log through the
 * logger that calls it, as the mutex is not recursive.
 */
#include "base/logger.h"

#include <cstdio>

#include "base/clock.h"
#include "base/environ.h"

namespace fh {
namespace {

class Stderr final : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    size_t n = std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
    if (n != bytes.size()) return Error("write standard error: short write");
    return n;
  }
};

class Multi final : public Writer {
 public:
  explicit Multi(std::vector<std::shared_ptr<Writer>> ws) : ws_(std::move(ws)) {}
  Result<size_t> Write(std::string_view bytes) override {
    Result<size_t> first = bytes.size();
    for (auto& w : ws_) {
      auto r = w->Write(bytes);
      // Only the first failure is kept, because first tests false once it holds an error.
      if (!r && first) first = std::move(r);
    }
    return first;
  }
  // Passes the entry on whole; the inherited version would give the inner writers just the line,
  // without level or process id.
  Result<size_t> WriteEntry(const Entry& e) override {
    Result<size_t> first = e.line.size();
    for (auto& w : ws_) {
      auto r = w->WriteEntry(e);
      if (!r && first) first = std::move(r);
    }
    return first;
  }

 private:
  std::vector<std::shared_ptr<Writer>> ws_;
};

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  return std::make_shared<Stderr>();
}

std::shared_ptr<Writer> MultiWriter(std::vector<std::shared_ptr<Writer>> writers) {
  return std::make_shared<Multi>(std::move(writers));
}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

std::shared_ptr<Writer> Logger::Output() const {
  std::lock_guard lock(mu_);
  return out_;
}

void Logger::SetFlags(int flags) {
  std::lock_guard lock(mu_);
  flags_ = flags;
}

int Logger::Flags() const {
  std::lock_guard lock(mu_);
  return flags_;
}

std::string EntryText(std::string_view msg) {
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.remove_suffix(1);
  std::string out;
  out.reserve(msg.size());
  for (size_t i = 0; i < msg.size(); ++i) {
    char ch = msg[i];
    // The line feed that follows makes the break, so "a\r\nb" starts one new line and not two.
    if (ch == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') continue;
    if (ch == '\r' || ch == '\n') {
      out += "\n    ";  // a lone carriage return (a rewritten progress line) also starts a line
      continue;
    }
    out += ch;
  }
  return out;
}

void Logger::Log(Level level, std::string_view msg) {
  static const int64_t kProcessID = ProcessID();
  std::string text = EntryText(msg);
  std::string line;
  std::lock_guard lock(mu_);
  // Read under the lock, so entries reach the output in the order their times were taken.
  Time now = SystemClock().Now();
  if (flags_ & (kDate | kTime | kMicroseconds)) {
    Civil c = now.civil();
    if (flags_ & kDate) line += fmt::format("{:04}/{:02}/{:02} ", c.year, c.month, c.day);
    // kMicroseconds alone also brings the clock time; 123456789 nanoseconds end it in ".123456".
    if (flags_ & (kTime | kMicroseconds)) {
      line += fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
      if (flags_ & kMicroseconds) line += fmt::format(".{:06}", c.nanos / 1000);
      line += ' ';
    }
  }
  if (flags_ & kPid) line += fmt::format("[{}] ", kProcessID);
  line += text;
  line += '\n';
  // text and line are views of local strings, so a writer that keeps them past this call must copy
  // them.
  if (out_) (void)out_->WriteEntry(Entry{.time = now, .pid = kProcessID, .level = level, .text = text, .line = line});
}

Logger& StdLogger() {
  // Lives until the process ends. The process id matches these lines to the log file's, where
  // every line carries it, and tells two agents' lines apart.
  static Logger* logger = new Logger(StderrWriter(), Logger::kStdFlags | Logger::kPid);
  return *logger;
}

}  // namespace fh
