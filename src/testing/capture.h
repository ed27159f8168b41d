// A log destination that keeps everything written to it, for tests that read the log back.
#pragma once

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

}  // namespace fh::testing
