/*
 * Decides whether a run may start by testing the configured windows in a fixed order and returning
 * the first refusal with its reason. Quiet hours go through ParseRange, which splits the text and
 * reads each side as a minute of the day. Allow and Valid share that parser but treat its failure
 * differently: one passes over the entry, the other returns the error.
 */
#include "reswindow/reswindow.h"

#include <utility>

#include "base/text.h"

namespace fh::reswindow {
namespace {

// Reads a signed decimal integer at the front of `s` (after blanks, as a scanf-style "%d"
// reads), advancing `s` past the digits.
bool readInt(std::string_view& s, long long& out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits || !ParseInt(s.substr(0, i), out)) return false;  // no digits, or too large
  s.remove_prefix(i);
  return true;
}

// "H:M" as a minute of the day; text after the minute is ignored.
Result<int> parseTime(std::string_view piece) {
  std::string_view rest = piece;
  long long h = 0;
  long long m = 0;
  // The colon must follow the digits directly, so "22 :00" is refused although blanks before a
  // number are accepted.
  if (!readInt(rest, h) || rest.empty() || rest.front() != ':') return Errorf("bad time {}", Quote(piece));
  rest.remove_prefix(1);
  if (!readInt(rest, m)) return Errorf("bad time {}", Quote(piece));
  if (h < 0 || h > 23 || m < 0 || m > 59) return Errorf("time out of range {}", Quote(piece));
  return static_cast<int>(h * 60 + m);
}

}  // namespace

bool QuietRange::Holds(int minuteOfDay) const {
  if (start == end) return false;
  if (start < end) return minuteOfDay >= start && minuteOfDay < end;
  // Past midnight the two conditions are joined by "or": for 22:00-06:00 (1320 to 360), 23:30 is
  // 1410 and passes the first, 05:59 is 359 and passes the second.
  return minuteOfDay >= start || minuteOfDay < end;
}

Result<QuietRange> ParseRange(std::string_view text) {
  // Every "-" splits, so a negative hour such as "-1:00-02:00" makes three pieces and is refused
  // here.
  auto pieces = Split(TrimSpace(text), "-");
  if (pieces.size() != 2) return Error("want HH:MM-HH:MM");
  QuietRange r;
  auto start = parseTime(TrimSpace(pieces[0]));
  if (!start) return std::move(start.error());
  auto end = parseTime(TrimSpace(pieces[1]));
  if (!end) return std::move(end.error());
  r.start = *start;
  r.end = *end;
  return r;
}

Decision Allow(Time now, const core::ResourceWindows& w, const Conditions& c) {
  if (w.ACPowerOnly && c.PowerKnown && !c.OnAC) return {false, "on battery power"};
  if (w.RequireServerReachable && c.ReachChecked && !c.ServerReachable) return {false, "backup server not reachable"};
  Civil wall = now.civil();
  int minute = wall.hour * 60 + wall.minute;
  for (const std::string& entry : w.NotDuringHours) {
    auto r = ParseRange(entry);
    if (r && r->Holds(minute)) return {false, "within quiet hours " + entry};
  }
  if (w.NotOnMetered && c.MeteredKnown && c.Metered) return {false, "on a metered network"};
  return {true, ""};
}

Result<> Valid(const core::ResourceWindows& w) {
  for (const std::string& entry : w.NotDuringHours) {
    if (auto r = ParseRange(entry); !r)
      return std::move(r.error()).wrap(fmt::format("notDuringHours {}", Quote(entry)));
  }
  return Ok();
}

}  // namespace fh::reswindow
