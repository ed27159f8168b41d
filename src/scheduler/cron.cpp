#include "scheduler/cron.h"

#include <string>
#include <utility>

#include "base/text.h"

namespace fh::scheduler {
namespace {

// A whole decimal integer with an optional sign, as Go's Atoi reads it ("+-5" is no number).
bool parseDecimal(std::string_view s, long long& out) {
  if (s.size() > 1 && s[0] == '+' && s[1] == '-') return false;
  return ParseInt(s, out);
}

struct Bounds {
  long long start = 0;
  long long end = 0;
};

// Resolves the range part of one comma-separated piece: "*", "n" or "a-b".
Result<Bounds> bounds(std::string_view text, int lo, int hi) {
  if (text == "*") return Bounds{lo, hi};
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    long long n = 0;
    if (!parseDecimal(text, n)) return Errorf("invalid value {}", Quote(text));
    return Bounds{n, n};
  }
  // Split at the first "-": a leading "-" leaves an empty start, so negative numbers and
  // open ranges such as "5-" are rejected here.
  Bounds b;
  if (!parseDecimal(text.substr(0, dash), b.start) || !parseDecimal(text.substr(dash + 1), b.end)) {
    return Errorf("invalid range {}", Quote(text));
  }
  if (b.end < b.start) return Errorf("range start > end in {}", Quote(text));
  return b;
}

// The reading of `t`'s wall clock moved by whole calendar units, normalised the way
// Time::FromCivil normalises (31 January plus a month is 2 or 3 March).
Time addDate(Time t, int years, int months, int days) {
  Civil c = t.civil();
  c.year += years;
  c.month += months;
  c.day += days;
  return Time::FromCivil(c, t.zone());
}

Time civilAt(const Civil& c, int hour, Zone zone) {
  return Time::FromCivil({c.year, c.month, c.day, hour}, zone);
}

}  // namespace

Result<FieldSet> parseField(std::string_view field, int lo, int hi) {
  FieldSet set;
  if (field == "*") {
    for (int v = lo; v <= hi; ++v) set.set(static_cast<size_t>(v));
    return set;
  }
  for (std::string_view part : Split(field, ",")) {
    long long step = 1;
    std::string_view rangeText = part;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      if (!parseDecimal(part.substr(slash + 1), step) || step <= 0) return Errorf("invalid step in {}", Quote(part));
      rangeText = part.substr(0, slash);
    }
    auto b = bounds(rangeText, lo, hi);
    if (!b) return std::move(b.error());
    for (long long v = b->start; v <= b->end;) {
      if (v < lo || v > hi) return Errorf("value {} out of range [{},{}] in {}", v, lo, hi, Quote(part));
      set.set(static_cast<size_t>(v));
      if (step > b->end - v) break;  // the next value lies beyond the end (and may not fit)
      v += step;
    }
  }
  return set;
}

Result<cronSchedule> parseCron(std::string_view text) {
  auto fields = Fields(text);
  if (fields.size() != 5) return Errorf("cron: expected 5 fields, got {} in {}", fields.size(), Quote(text));
  struct FieldRange {
    const char* prefix;
    int lo;
    int hi;
  };
  static constexpr FieldRange kFields[5] = {
      {"cron minute", 0, 59}, {"cron hour", 0, 23},       {"cron day-of-month", 1, 31},
      {"cron month", 1, 12},  {"cron day-of-week", 0, 7},
  };
  FieldSet sets[5];
  for (size_t i = 0; i < 5; ++i) {
    auto set = parseField(fields[i], kFields[i].lo, kFields[i].hi);
    if (!set) return std::move(set.error()).wrap(kFields[i].prefix);
    sets[i] = *set;
  }
  cronSchedule sc;
  sc.minute = sets[0];
  sc.hour = sets[1];
  sc.dom = sets[2];
  sc.month = sets[3];
  sc.dow = sets[4];
  if (sc.dow.test(7)) {
    sc.dow.set(0);
    sc.dow.reset(7);
  }
  sc.domRestricted = fields[2] != "*";
  sc.dowRestricted = fields[4] != "*";
  return sc;
}

bool cronSchedule::dayMatch(const Civil& c) const {
  bool domOK = dom.test(static_cast<size_t>(c.day));
  bool dowOK = dow.test(static_cast<size_t>(c.weekday));
  if (domRestricted && dowRestricted) return domOK || dowOK;
  return domOK && dowOK;
}

NextTime cronSchedule::Next(Time after) const {
  const Zone zone = after.zone();
  Time t = after.Truncate(std::chrono::minutes(1)).Add(std::chrono::minutes(1));
  const Time limit = addDate(t, 5, 0, 0);
  while (t < limit) {
    Civil c = t.civil();
    Time next;
    if (!month.test(static_cast<size_t>(c.month))) {
      next = addDate(Time::FromCivil({c.year, c.month, 1}, zone), 0, 1, 0);
    } else if (!dayMatch(c)) {
      next = addDate(civilAt(c, 0, zone), 0, 0, 1);
    } else if (!hour.test(static_cast<size_t>(c.hour))) {
      // To the next full hour by elapsed time rather than from a wall-clock reading: when
      // clocks fall back, "this hour at :00" is ambiguous and may resolve to the earlier of
      // the two, which plus one hour lands back in the same repeated hour for ever.
      next = t.Add(std::chrono::minutes(60 - c.minute));
    } else if (!minute.test(static_cast<size_t>(c.minute))) {
      next = t.Add(std::chrono::minutes(1));
    } else {
      return {t, true};
    }
    // A wall-clock reading skipped or repeated by a daylight-saving change can resolve to an
    // instant at or before t; keep moving forward so the search always ends.
    t = next > t ? next : t.Add(std::chrono::minutes(1));
  }
  return {};
}

Result<NextTime> NextAfter(const core::Schedule& s, Time after) {
  auto sc = parseCron(s.Cron);
  if (!sc) return std::move(sc.error());
  return sc->Next(after);
}

}  // namespace fh::scheduler
