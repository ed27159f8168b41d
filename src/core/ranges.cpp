/*
 * Checks numeric settings against fixed inclusive ranges before they are used. Each public check
 * hands its fields to one shared helper, which builds the error text, so the messages have the
 * same form. An empty Result means the value or the whole record passed.
 */
#include "core/ranges.h"

#include <fmt/format.h>

namespace fh::core {
namespace {

// Both bounds are allowed values. `unit` is printed directly after `hi`, so it must bring its own
// leading space: " seconds" gives "between 0 and 86400 seconds".
Result<> inRange(std::string_view field, int64_t n, int64_t lo, int64_t hi, std::string_view unit = "") {
  if (n >= lo && n <= hi) return {};
  return Error(kInvalidInput, fmt::format("{} must be between {} and {}{}, got {}", field, lo, hi, unit, n));
}

}  // namespace

Result<> CheckSchedule(const Schedule& s) {
  return inRange("jitterSec", s.JitterSec, 0, kMaxJitterSec, " seconds");
}

Result<> CheckRetention(const RetentionPolicy& r) {
  const std::pair<std::string_view, int64_t> counts[] = {
      {"retention.latest", r.Latest}, {"retention.hourly", r.Hourly},   {"retention.daily", r.Daily},
      {"retention.weekly", r.Weekly}, {"retention.monthly", r.Monthly}, {"retention.yearly", r.Yearly},
  };
  // Stops at the first count out of range, in table order; later bad counts are not reported.
  for (const auto& [field, n] : counts) {
    if (auto ok = inRange(field, n, 0, kMaxRetentionCount); !ok) return ok;
  }
  return {};
}

Result<> CheckThrottle(const Throttle& t) {
  if (auto ok = inRange("throttle.maxMbps", t.MaxMbps, 0, kMaxMbps); !ok) return ok;
  return inRange("throttle.maxWorkers", t.MaxWorkers, 0, kMaxWorkers);
}

}  // namespace fh::core
