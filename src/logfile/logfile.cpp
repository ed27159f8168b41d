/*
 * Formats log entries, keeps them in a size-limited file that rotates, and joins that file to the
 * process logger. A line passes through WriteEntry or Write to writeLine, which takes mu, rotates
 * if needed, writes and flushes; the methods ending in Locked expect mu to be held already. Attach
 * ties this together: it collects the last run's crash output, redirects standard error on
 * request, then adds the log beside the logger's earlier output.
 */
#include "logfile/logfile.h"

#include <cerrno>

#include "base/environ.h"
#include "base/files.h"
#include "base/text.h"

namespace fh::logfile {

std::string FormatLine(const Entry& e) {
  Civil c = e.time.civil();
  int off = e.time.Offset();
  char sign = off < 0 ? '-' : '+';
  // With the sign taken off, an offset of -12600 seconds gives 12600 / 3600 = 3 and 12600 / 60 %
  // 60 = 30, printed as -03:30.
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {}{:02}:{:02} [{}] {}\n", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, c.nanos / 1'000'000, sign, off / 3600, off / 60 % 60, e.pid, e.text);
}

Rotating::Rotating(std::filesystem::path p, int64_t max, int k, Clock& clock)
    : path_(std::move(p)),
      maxBytes_(max <= 0 ? kDefaultMaxBytes : max),
      keep_(k <= 0 ? kDefaultKeep : k),
      now_(clock) {}

Rotating::~Rotating() {
  (void)Close();
}

Result<std::shared_ptr<Rotating>> Rotating::Open(std::filesystem::path path, int64_t maxBytes, int keep, Clock& clock) {
  std::shared_ptr<Rotating> r(new Rotating(std::move(path), maxBytes, keep, clock));
  std::lock_guard lock(r->mu);
  if (!r->openLocked()) return OsError("open " + PathToUtf8(r->path_), {errno, std::generic_category()});
  return r;
}

bool Rotating::openLocked() {
  f_.open(path_, std::ios::binary | std::ios::app);
  if (!f_.is_open()) return false;
  std::error_code ec;
  auto sz = std::filesystem::file_size(path_, ec);
  size_ = ec ? 0 : static_cast<int64_t>(sz);
  return true;
}

std::filesystem::path Rotating::numbered(int n) const {
  auto p = path_;
  p += "." + std::to_string(n);
  return p;
}

// With keep_ at 3, .3 is deleted, .2 becomes .3, .1 becomes .2 and the live file becomes .1.
// Working from the highest number down keeps a rename from landing on a file not yet moved.
void Rotating::rotateLocked() {
  if (f_.is_open()) f_.close();
  std::error_code ec;
  std::filesystem::remove(numbered(keep_), ec);
  for (int n = keep_ - 1; n >= 1; --n) std::filesystem::rename(numbered(n), numbered(n + 1), ec);
  std::filesystem::rename(path_, numbered(1), ec);
  // ec holds the result of the last rename alone, so gaps among the numbered files don't matter; a
  // live file that cannot be moved is emptied instead.
  if (ec) std::filesystem::resize_file(path_, 0, ec);
  openLocked();
}

Result<size_t> Rotating::WriteEntry(const Entry& e) {
  writeLine(FormatLine(e));
  return e.line.size();
}

Result<size_t> Rotating::Write(std::string_view bytes) {
  std::string text = EntryText(bytes);
  writeLine(FormatLine(Entry{.time = now_.Now(), .pid = ProcessID(), .level = Level::kUnset, .text = text}));
  return bytes.size();
}

void Rotating::writeLine(const std::string& line) {
  std::lock_guard lock(mu);
  // An empty file is not rotated, so a line longer than the limit is written whole. With a limit
  // of 100, 63 + 37 bytes stay and 64 + 37 rotate first.
  if (f_.is_open() && size_ > 0 && size_ + static_cast<int64_t>(line.size()) > maxBytes_) rotateLocked();
  if (!f_.is_open() && !openLocked()) return;
  f_.write(line.data(), static_cast<std::streamsize>(line.size()));
  // Flushing here brings a write error to light before f_ is tested and hands the line to the
  // system before a possible crash.
  f_.flush();
  if (f_) {
    size_ += static_cast<int64_t>(line.size());
  } else {
    f_.close();  // reopened on the next line
  }
}

Result<> Rotating::Close() {
  std::lock_guard lock(mu);
  if (!f_.is_open()) return {};
  f_.close();
  if (f_.fail()) return Error("close " + PathToUtf8(path_) + ": write failed");
  return {};
}

std::string TakePreviousCrash(const std::filesystem::path& crashLog) {
  std::error_code ec;
  if (!std::filesystem::exists(crashLog, ec) || std::filesystem::file_size(crashLog, ec) == 0 || ec) return "";
  auto text = ReadFile(crashLog);
  if (!text) return "";
  auto previous = crashLog;
  previous += ".previous";
  std::filesystem::remove(previous, ec);
  std::filesystem::rename(crashLog, previous, ec);
  // If the file cannot be moved it is emptied, or the next start would report the same crash
  // again.
  if (ec) std::filesystem::resize_file(crashLog, 0, ec);
  std::string report = *text;
  if (report.size() > 4096) report = report.substr(0, 4096) + "\n... (truncated; the rest is in the file)";
  return std::string(TrimSpace(report));
}

Detach Attach(const std::filesystem::path& folder, const std::string& base, bool captureStderr) {
  Logger& logger = StdLogger();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    logger.Log(Level::kWarning,
               fmt::format("Fernhollow: no log file (cannot create {}: {}); logging continues as before",
                           PathToUtf8(folder), ec.message()));
    return [] {};
  }
  auto crashLog = folder / (base + ".crash.log");
  // The old report has to be taken before the redirect, which opens the same path for this run's
  // output.
  std::string report = TakePreviousCrash(crashLog);
  if (captureStderr) {
    if (auto r = RedirectStderr(crashLog); !r) {
      logger.Log(Level::kWarning,
                 fmt::format("Fernhollow: crash output will not be captured: {}", r.error().message()));
    }
  }
  auto previousOut = logger.Output();
  auto logPath = folder / (base + ".log");
  auto file = Rotating::Open(logPath, kDefaultMaxBytes, kDefaultKeep);
  if (!file) {
    logger.Log(Level::kWarning, fmt::format("Fernhollow: no log file (cannot open {}: {}); logging continues as before",
                                            PathToUtf8(logPath), file.error().code().message()));
    return [] {};
  }
  logger.SetOutput(MultiWriter({previousOut, *file}));
  // Logged after SetOutput so that the announcement reaches the new file too.
  if (!report.empty()) {
    auto previous = crashLog;
    previous += ".previous";
    logger.Log(Level::kError,
               fmt::format("Fernhollow: ERROR the previous run ended in a crash. Its output was saved to {}:\n{}",
                           PathToUtf8(previous), report));
  }
  // The logger is switched back before the close, since a line arriving after Close would open the
  // file again. A redirected standard error stays redirected.
  return [&logger, previousOut, f = *file] {
    logger.SetOutput(previousOut);
    (void)f->Close();
  };
}

}  // namespace fh::logfile
