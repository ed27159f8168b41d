// Sources that have gone too long without a successful backup, and the one alert each gets.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "core/types.h"

namespace fh::agent {

// How long a source may go without a successful backup: `configured` when it is set (above
// zero), else twice the gap between the schedule's next two occurrences after `now`. An
// expression that never occurs gives an error.
Result<Duration> OverdueAfter(const core::Schedule& s, Time now, Duration configured);

// Remembers which sources are overdue. Thread-safe.
class OverdueSet {
 public:
  // Records the source's state; true only when it was not overdue before and is now, so a
  // source raises one alert each time it falls behind, not one per check.
  bool Mark(const std::string& id, bool overdue);
  bool Contains(const std::string& id) const;
  // Forgets sources not in `keep` (removed ones).
  void Retain(const std::map<std::string, bool>& keep);

 private:
  mutable std::mutex mu;
  std::map<std::string, bool> overdue_;
};

}  // namespace fh::agent
