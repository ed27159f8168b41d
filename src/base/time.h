// Points in time with a zone, civil-calendar arithmetic, RFC 3339 and Go-style duration text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fh {

// Durations are signed 64-bit nanosecond counts.
using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;  // NOLINT: 5s, 2min read best as literals everywhere

// A calendar date and time of day as a clock on the wall shows it.
struct Civil {
  int year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanos = 0;
  int weekday = 0;  // 0 = Sunday; filled in when a time is read, ignored when one is built
};

// The rule that turns instants into wall-clock readings: UTC, a fixed offset, or the
// machine's local zone (daylight-saving rules included, asked of the operating system).
class Zone {
 public:
  static Zone Utc() { return Zone(Kind::kUtc, 0); }
  static Zone Fixed(int offsetSeconds) { return Zone(Kind::kFixed, offsetSeconds); }
  static Zone Local() { return Zone(Kind::kLocal, 0); }

  // Seconds east of UTC in force at the instant.
  int OffsetAt(int64_t unixSeconds) const;
  // The instant at which this zone's clocks show `c` (fields may overflow and are
  // normalised, so month 13 is January of the next year). Ambiguous or skipped local
  // times resolve as the operating system's mktime resolves them.
  int64_t ToUnix(const Civil& c) const;
  bool IsLocal() const { return kind_ == Kind::kLocal; }
  bool operator==(const Zone&) const = default;

 private:
  enum class Kind { kUtc, kFixed, kLocal };
  Zone(Kind k, int offset) : kind_(k), offset_(offset) {}
  Kind kind_;
  int offset_;
};

// An instant with the zone it is read in. The default value is the zero time ("not set").
class Time {
 public:
  Time() = default;
  static Time FromUnixNanos(int64_t ns, Zone zone = Zone::Utc()) { return Time(ns, zone); }
  static Time FromUnix(int64_t sec, Zone zone = Zone::Utc()) { return Time(sec * 1'000'000'000, zone); }
  static Time FromSys(std::chrono::system_clock::time_point tp, Zone zone = Zone::Local());
  // The instant at which `zone` shows the given fields; fields overflow as in Zone::ToUnix.
  static Time FromCivil(const Civil& c, Zone zone);

  bool IsZero() const { return zero_; }
  int64_t UnixNanos() const { return ns_; }
  int64_t Unix() const;  // whole seconds, rounded towards minus infinity
  Zone zone() const { return zone_; }
  Time In(Zone z) const;
  Time Local() const { return In(Zone::Local()); }
  Time Utc() const { return In(Zone::Utc()); }
  int Offset() const;   // seconds east of UTC at this instant in this zone
  Civil civil() const;  // the wall-clock reading in this zone

  Time Add(Duration d) const { return Time(ns_ + d.count(), zone_); }
  Duration Sub(const Time& o) const { return Duration(ns_ - o.ns_); }
  Time Truncate(Duration d) const;  // drops the remainder of the instant's Unix time

  // Instants compare, zones do not. The zero time sorts before every other.
  friend bool operator==(const Time& a, const Time& b) { return a.zero_ == b.zero_ && a.ns_ == b.ns_; }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.zero_ != b.zero_) return a.zero_ ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.ns_ <=> b.ns_;
  }

 private:
  Time(int64_t ns, Zone z) : ns_(ns), zone_(z), zero_(false) {}
  int64_t ns_ = 0;
  Zone zone_ = Zone::Utc();
  bool zero_ = true;
};

// RFC 3339 as Go writes it: "2006-01-02T15:04:05Z07:00", "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);
// With the fractional digits needed and no more (trailing zeros dropped), as Go's RFC3339Nano.
std::string FormatRFC3339Nano(const Time& t);
// Reads both forms; the result is in a fixed zone with the text's offset.
Result<Time> ParseRFC3339(std::string_view text);
// "2024-01-31 23:59:59.123" in the time's own zone (log stamps).
std::string FormatStamp(const Time& t);

// Go's Duration.String: "5m0s", "1h2m3s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);
// Go's ParseDuration: a signed sequence of decimal numbers with units ns, us, µs, ms, s, m, h.
Result<Duration> ParseDuration(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date (month may be outside 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d);

}  // namespace fh
