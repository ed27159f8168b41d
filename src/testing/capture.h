// A log destination that keeps everything written to it, for tests that read the log back.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace fh::testing {

// Collects the bytes written to it, and each logger entry with its level; safe to write from
// several threads while a test reads.
class CaptureWriter final : public Writer {
 public:
  struct Logged {
    Level level = Level::kUnset;
    std::string text;
  };

  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
    return bytes.size();
  }
  Result<size_t> WriteEntry(const Entry& e) override {
    std::lock_guard lock(mu_);
    text_ += e.line;
    entries_.push_back(Logged{e.level, std::string(e.text)});
    return e.line.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
    entries_.clear();
  }
  // Everything written so far.
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The entries the logger wrote so far, in order.
  std::vector<Logged> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The level of the first entry whose text contains `part`; nothing when no entry does.
  std::optional<Level> LevelOf(std::string_view part) const {
    std::lock_guard lock(mu_);
    for (const Logged& l : entries_) {
      if (l.text.find(part) != std::string::npos) return l.level;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::vector<Logged> entries_;
};

// Sends the standard logger's entries to a CaptureWriter while it lives, without the date and
// time before them; the logger's own destination and flags come back at its end.
class CapturedStdLog {
 public:
  CapturedStdLog() : saved_(StdLogger().Output()), flags_(StdLogger().Flags()) {
    StdLogger().SetOutput(lines);
    StdLogger().SetFlags(0);
  }
  ~CapturedStdLog() {
    StdLogger().SetOutput(saved_);
    StdLogger().SetFlags(flags_);
  }
  CapturedStdLog(const CapturedStdLog&) = delete;
  CapturedStdLog& operator=(const CapturedStdLog&) = delete;

  std::string Text() const { return lines->Text(); }

  std::shared_ptr<CaptureWriter> lines = std::make_shared<CaptureWriter>();

 private:
  std::shared_ptr<Writer> saved_;
  int flags_;
};

}  // namespace fh::testing
