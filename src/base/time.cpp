/*
 * Converts between nanosecond counts since 1970, calendar fields and text. Formatting adds the
 * zone's offset to the count and splits the sum into a Civil; building a time from fields runs the
 * other way, through a day count and seconds, and then takes the offset off. Local offsets come
 * from localzone. Division rounds down, so instants before 1970 still give a time of day and a
 * fraction that are not negative. An unset time has a count of 0 like the epoch, and only its flag
 * tells the two apart.
 */
#include "base/time.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/localzone.h"

namespace fh {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// C++ division rounds towards zero, so one is taken off when there is a remainder and the signs
// differ: floorDiv(-1, 86400) is 0 - 1 = -1. b must not be 0.
int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
// For a positive b the result lies in 0..b-1: floorMod(-1, 86400) is 86399, the last second of the
// day before.
int64_t floorMod(int64_t a, int64_t b) {
  return a - floorDiv(a, b) * b;
}

// Wall-clock reading of `secs` seconds since the epoch, read as UTC.
Civil civilFromSeconds(int64_t secs) {
  int64_t days = floorDiv(secs, 86400);
  int64_t rem = floorMod(secs, 86400);
  // Howard Hinnant's civil_from_days.
  int64_t z = days + 719468;
  // Years are counted from 1 March here, which puts a leap day at the end of its year, and the
  // calendar repeats every 146097 days (400 years). For days = 0, z is 719468, era 4, doe 135080,
  // yoe 369 and doy 306, which gives mp 10 and d 1: 1 January.
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  Civil c;
  // January and February belong to the March-based year before, so they add one: y = 1969 with m =
  // 1 is 1970.
  c.year = static_cast<int>(y + (m <= 2));
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.weekday = static_cast<int>(floorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  return c;
}

// Seconds since the epoch of a civil reading taken as UTC; every field may overflow.
int64_t civilSeconds(const Civil& c) {
  // Hour and minute are widened before the multiplication, so an outsized field does not overflow
  // int.
  return DaysFromCivil(c.year, c.month, c.day) * 86400 + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second;
}

}  // namespace

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Whole years are moved out of the month first: month 13 of 2023 becomes month 1 of 2024, and
  // month 0 becomes December of the year before.
  y += floorDiv(m - 1, 12);
  m = floorMod(m - 1, 12) + 1;
  y -= m <= 2;
  int64_t era = floorDiv(y, 400);
  int64_t yoe = y - era * 400;
  // The day is merely added, so it may lie outside the month: 0 March gives doy -1, the day before
  // 1 March.
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int Zone::OffsetAt(int64_t unixSeconds) const {
  switch (kind_) {
    case Kind::kUtc: return 0;
    case Kind::kFixed: return offset_;
    case Kind::kLocal: return localzone::OffsetAt(unixSeconds);
  }
  return 0;
}

int64_t Zone::ToUnix(const Civil& c) const {
  int64_t secs = civilSeconds(c);
  switch (kind_) {
    case Kind::kUtc: return secs;
    // Clocks east of UTC run ahead, so the offset comes off: 08:00 at +02:00 (7200) is 06:00 UTC.
    case Kind::kFixed: return secs - offset_;
    // The round trip through seconds brings each field into range before localzone sees it: hour
    // 24 on 31 December arrives as hour 0 on 1 January.
    case Kind::kLocal: return localzone::ToUnix(civilFromSeconds(secs));
  }
  return secs;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp, Zone zone) {
  return Time(std::chrono::duration_cast<Duration>(tp.time_since_epoch()).count(), zone);
}

Time Time::FromCivil(const Civil& c, Zone zone) {
  // Nanoseconds outside one second carry into the seconds: -1 gives a carry of -1 and a remainder
  // of 999999999. The instant must fit a 64-bit nanosecond count; ParseRFC3339 checks the year for
  // that before it calls this.
  int64_t carry = floorDiv(c.nanos, kNanosPerSecond);
  Civil whole = c;
  whole.second += static_cast<int>(carry);
  return Time(zone.ToUnix(whole) * kNanosPerSecond + floorMod(c.nanos, kNanosPerSecond), zone);
}

int64_t Time::Unix() const {
  return floorDiv(ns_, kNanosPerSecond);
}

Time Time::In(Zone z) const {
  // Copying keeps the zero flag, which the private constructor would clear, so an unset time stays
  // unset in any zone.
  Time t = *this;
  t.zone_ = z;
  return t;
}

int Time::Offset() const {
  return zone_.OffsetAt(Unix());
}

Civil Time::civil() const {
  int64_t secs = Unix();
  // Shifting the count by the offset lets the UTC split yield the zone's own reading.
  Civil c = civilFromSeconds(secs + zone_.OffsetAt(secs));
  c.nanos = floorMod(ns_, kNanosPerSecond);
  return c;
}

Time Time::Truncate(Duration d) const {
  // This also keeps a zero divisor away from floorMod.
  if (d.count() <= 0) return *this;
  Time t = *this;
  // Rounds to the earlier multiple on both sides of the epoch: -1 ns cut to whole seconds is
  // -1000000000 ns.
  t.ns_ = ns_ - floorMod(ns_, d.count());
  return t;
}

namespace {

std::string formatOffset(int off) {
  if (off == 0) return "Z";
  // The sign is taken off first, so that hours and minutes divide a positive number: -19800
  // becomes "-05:30".
  char sign = off < 0 ? '-' : '+';
  off = std::abs(off);
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

std::string formatBase(const Civil& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace

std::string FormatRFC3339(const Time& t) {
  // Tested before civil() is used, because the count of 0 would print as 1970.
  if (t.IsZero()) return "0001-01-01T00:00:00Z";  // Go's zero time.Time, the "not set" value
  return formatBase(t.civil()) + formatOffset(t.Offset());
}

std::string FormatRFC3339Nano(const Time& t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  Civil c = t.civil();
  std::string out = formatBase(c);
  if (c.nanos != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 120000000
    // ends as ".12", while 1 stays ".000000001".
    std::string frac = fmt::format("{:09}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + formatOffset(t.Offset());
}

std::string FormatStamp(const Time& t) {
  Civil c = t.civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.nanos / 1'000'000);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parse time {:?}: not RFC 3339", s); };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  Civil c;
  // The fields sit at fixed positions. digits checks its own bounds, and the length test comes
  // before the first direct index, so short text fails without a read past its end.
  if (!digits(0, 4, c.year) || s.size() < 19 || s[4] != '-' || !digits(5, 2, c.month) || s[7] != '-' ||
      !digits(8, 2, c.day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, c.hour) || s[13] != ':' ||
      !digits(14, 2, c.minute) || s[16] != ':' || !digits(17, 2, c.second)) {
    return bad();
  }
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t nanos = 0;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but not counted, which cuts the fraction to whole
      // nanoseconds.
      if (n < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction up to nanoseconds: ".12" has read 12 and becomes 120000000.
    for (; n < 9; ++n) nanos *= 10;
    c.nanos = nanos;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int h = 0;
    int m = 0;
    if (!digits(pos + 1, 2, h) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, m) || h > 23 ||
        m > 59) {
      return bad();
    }
    offset = (h * 3600 + m * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The month must be known to be valid before the month length is worked out below. Second 60 is
  // refused, so leap seconds do not parse.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.hour > 23 || c.minute > 59 || c.second > 59) {
    return Errorf("parse time {:?}: field out of range", s);
  }
  // The distance between two firsts of the month is the month's length, 29 for February 2024. In
  // December the second date has month 13, which DaysFromCivil carries into the next year.
  int daysInMonth = static_cast<int>(DaysFromCivil(c.year, c.month + 1, 1) - DaysFromCivil(c.year, c.month, 1));
  if (c.day > daysInMonth) return Errorf("parse time {:?}: day out of range", s);
  // The zero time is how an unset time is written; every other instant must fit the
  // nanosecond count (years 1678 to 2261), or the conversion would overflow.
  if (c.year == 1 && c.month == 1 && c.day == 1 && c.hour == 0 && c.minute == 0 && c.second == 0 && c.nanos == 0 &&
      offset == 0) {
    return Time();
  }
  if (c.year < 1678 || c.year > 2261) return Errorf("parse time {:?}: year out of range", s);
  return Time::FromCivil(c, Zone::Fixed(offset));
}

namespace {

// Go's fmtFrac/fmtInt: writes v with `prec` fractional digits, trailing zeros and a lone dot dropped.
std::string fracText(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // Takes digits from the low end and keeps none until one is non-zero, which drops the trailing
  // zeros. With v = 1500 and prec = 3 it meets 0, 0 and 5, leaves v = 1 and returns "1.5".
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding one before negating avoids overflow for the lowest int64_t, whose magnitude has no
  // signed form.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = fracText(u, 3) + "\xC2\xB5s";  // µs, as Go prints it
    } else {
      out = fracText(u, 6) + "ms";
    }
  } else {
    // Only the fraction is taken from this text, as the seconds must first be reduced below 60:
    // 90.5s gives "90.5", then "30.5s", then "1m30.5s".
    std::string secs = fracText(u, 9);  // whole seconds with fraction
    uint64_t whole = u / 1'000'000'000;
    std::string fracPart;
    auto dot = secs.find('.');
    if (dot != std::string::npos) fracPart = secs.substr(dot);
    out = std::to_string(whole % 60) + fracPart + "s";
    uint64_t mins = whole / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto bad = [&] { return Errorf("time: invalid duration {:?}", text); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  long double total = 0;
  // Each pass takes one number with its unit and adds it to the total, so "1h2m3s" needs three.
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      any = true;
    }
    long double frac = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        any = true;
      }
    }
    if (!any) return bad();
    // The unit runs up to the next digit or dot. A sign does not end it, so "1h-2m" yields the
    // unit "h-" and fails as unknown.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Errorf("time: missing unit in duration {:?}", text);
    long double scale = 0;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      // Both spellings of micro count: the micro sign U+00B5 and the Greek letter mu U+03BC.
      scale = 1e3L;
    } else if (unit == "ms") {
      scale = 1e6L;
    } else if (unit == "s") {
      scale = 1e9L;
    } else if (unit == "m") {
      scale = 60e9L;
    } else if (unit == "h") {
      scale = 3600e9L;
    } else {
      return Errorf("time: unknown unit {:?} in duration {:?}", unit, text);
    }
    total += (whole + frac) * scale;
    // Converting an out-of-range value to int64_t is undefined, so the running total is tested
    // before the loop can end.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return bad();
    s.remove_prefix(u);
  }
  auto n = static_cast<int64_t>(total);
  return Duration(neg ? -n : n);
}

}  // namespace fh
