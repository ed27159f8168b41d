/*
 * Turns a schedule into the longest gap allowed between successful backups, and keeps a
 * mutex-guarded map of the last state reported for each source.
 */
#include "agent/overdue.h"

#include "scheduler/cron.h"

namespace fh::agent {

Result<Duration> OverdueAfter(const core::Schedule& s, Time now, Duration configured) {
  if (configured > Duration::zero()) return configured;
  auto first = scheduler::NextAfter(s, now);
  if (!first) return first.error();
  if (!first->found) return Errorf("schedule {:?} never occurs", s.Cron);
  // Searching on from the first occurrence measures a whole period: hourly from 16:58 finds 17:00
  // and 18:00, so the result is two hours.
  auto second = scheduler::NextAfter(s, first->at);
  if (!second) return second.error();
  if (!second->found) return Errorf("schedule {:?} occurs only once", s.Cron);
  return second->at.Sub(first->at) * 2;
}

bool OverdueSet::Mark(const std::string& id, bool now) {
  std::lock_guard lock(mu);
  // An unknown id starts as false, so its first overdue report counts as a change.
  bool& was = overdue_[id];
  bool became = now && !was;
  was = now;
  return became;
}

bool OverdueSet::Contains(const std::string& id) const {
  std::lock_guard lock(mu);
  auto it = overdue_.find(id);
  return it != overdue_.end() && it->second;
}

void OverdueSet::Retain(const std::map<std::string, bool>& keep) {
  std::lock_guard lock(mu);
  std::erase_if(overdue_, [&](const auto& e) { return !keep.contains(e.first); });
}

}  // namespace fh::agent
