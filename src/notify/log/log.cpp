/*
 * Turns a notification into a single logger entry.
 */
#include "notify/log/log.h"

namespace fh::notify::log {

Level LevelOf(const Event& e) {
  if (e.LogLevel != Level::kUnset) return e.LogLevel;
  if (e.Severity == Severity::kHigh) return Level::kError;
  if (e.Severity == Severity::kMedium) return Level::kWarning;
  // A severity that is neither high nor medium, known or not, ends up here.
  return Level::kInfo;
}

Result<> Notifier::Notify(const Context&, const Event& e) {
  // OneLine keeps line breaks in the title or detail from splitting the entry.
  l_.Log(LevelOf(e), fmt::format("[{}] {} \xE2\x80\x94 {}", e.Severity.str(), OneLine(e.Title), OneLine(e.Detail)));
  return {};
}

}  // namespace fh::notify::log
