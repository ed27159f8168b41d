// Resource windows: whether a scheduled backup may run now (power, quiet hours, server).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "core/types.h"

namespace fh::reswindow {

// What the caller measured just before asking. A flag whose "known"/"checked" partner is
// false means nothing, and an unmeasured condition never refuses a run.
struct Conditions {
  bool OnAC = false;
  bool PowerKnown = false;
  bool ServerReachable = false;
  bool ReachChecked = false;
  bool Metered = false;       // the connection in use costs by the byte or is capped
  bool MeteredKnown = false;  // the connection's cost could be read
};

struct Decision {
  bool allowed = false;
  std::string reason;  // empty when allowed
};

// Applies `w` at `now` (read in its own zone; the agent passes local time). The first
// refusing check decides: battery, then an unreachable server, then quiet hours in list
// order, then a metered connection. Quiet-hour entries that do not parse are skipped here; Valid reports them.
Decision Allow(Time now, const core::ResourceWindows& w, const Conditions& c);

// Fails with "notDuringHours %q: ..." for the first malformed quiet-hour range.
Result<> Valid(const core::ResourceWindows& w);

// A quiet-hour range as minutes of the day. Equal ends form an empty range; a start later
// than the end spans midnight; the end minute itself is outside.
struct QuietRange {
  int start = 0;
  int end = 0;
  bool Holds(int minuteOfDay) const;
};

// Parses "HH:MM-HH:MM" (white space around either time allowed, leading zeros allowed).
Result<QuietRange> ParseRange(std::string_view text);

}  // namespace fh::reswindow
