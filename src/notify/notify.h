// The notification contract: events the agent raises for a person to see.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/string_enum.h"

namespace fh::notify {

class Kind : public StringEnum<Kind> {
 public:
  using StringEnum::StringEnum;
  static constexpr std::string_view kBackupFailed = "backup-failed";
};

class Severity : public StringEnum<Severity> {
 public:
  using StringEnum::StringEnum;
  static constexpr std::string_view kInfo = "info";
  static constexpr std::string_view kMedium = "medium";
  static constexpr std::string_view kHigh = "high";
};

struct Event {
  notify::Kind Kind;
  notify::Severity Severity;
  std::string Title;
  std::string Detail;
  // How a log files the event; kUnset: by its severity (high an error, medium a warning,
  // info information).
  Level LogLevel = Level::kUnset;
};

// `text` as one log line: each further line of it follows after " | " (blank lines and
// trailing spaces dropped), so a multi-line detail such as Kopia's output stays one entry.
std::string OneLine(std::string_view text);

// Delivers events. Notify may be called from any thread.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<> Notify(const Context& ctx, const Event& e) = 0;
};

}  // namespace fh::notify
