// A log destination that keeps everything written to it, for tests that read the log back.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/logger.h"

namespace fh::testing {

// Collects the bytes written to it; safe to write from several threads while a test reads.
class CaptureWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
    return bytes.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }
  // Everything written so far.
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace fh::testing
