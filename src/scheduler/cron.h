// Five-field cron expressions: parsing, and the next matching minute after a time.
#pragma once

#include <bitset>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "core/types.h"

namespace fh::scheduler {

// The next matching minute; `found` is false (and `at` the zero time) when none comes
// within five years, as for 30 February.
struct NextTime {
  Time at;
  bool found = false;
};

// Parses `s.Cron` and returns the first matching minute strictly after `after`, read in
// `after`'s zone. Parse errors come back as they are, unwrapped. Catchup and JitterSec
// play no part and no jitter is added.
Result<NextTime> NextAfter(const core::Schedule& s, Time after);

// A set of allowed values of one field; bit v allows the value v.
using FieldSet = std::bitset<64>;

// A parsed expression: the allowed values of each field, and whether each day field was
// anything other than a lone "*" (which decides how the two day fields combine).
struct cronSchedule {
  FieldSet minute;  // 0..59
  FieldSet hour;    // 0..23
  FieldSet dom;     // 1..31
  FieldSet month;   // 1..12
  FieldSet dow;     // 0..6, 0 = Sunday
  bool domRestricted = false;
  bool dowRestricted = false;

  // True when the day of `c` (its day of month and weekday) matches. With both day fields
  // restricted either may match; otherwise both must (a lone "*" matches every day).
  bool dayMatch(const Civil& c) const;
  // The first matching minute strictly after `after`, searching five calendar years.
  NextTime Next(Time after) const;
};

// Parses "minute hour day-of-month month day-of-week". Weekday 7 is stored as 0 (Sunday).
Result<cronSchedule> parseCron(std::string_view text);

// Parses one field with its range [lo, hi]: "*", numbers, "a-b" ranges and "/step", joined
// by ",". Names and the shorthands of other cron dialects are not accepted.
Result<FieldSet> parseField(std::string_view field, int lo, int hi);

}  // namespace fh::scheduler
