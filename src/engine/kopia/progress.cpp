// Reading Kopia's progress lines and sizes.
#include <cmath>
#include <regex>

#include "base/text.h"
#include "engine/kopia/internal.h"

namespace fh::engine::kopia {
namespace {

// Kopia's progress lines are a couple of hundred characters. Longer lines are something else
// and never reach the regular expressions, whose matcher recurses once per character and
// would run out of stack on a long enough line.
constexpr size_t kMaxProgressLine = 1024;

// Whether `t` starts with the spinner character of a backup progress line; every other line
// of Kopia's output is passed over without running a pattern.
bool spinnerFirst(std::string_view t) {
  return !t.empty() && std::string_view("|/-\\*").find(t.front()) != std::string_view::npos;
}

}  // namespace

// Reads a number, optional blanks and a letters-only unit: "1.5 MB" gives 1500000. Whatever can't
// be read gives 0, so callers can't tell it from a real zero. The result is never negative, since
// a leading minus stops the digit scan at once.
int64_t parseBytes(std::string_view text) {
  std::string_view t = TrimSpace(text);
  size_t i = 0;
  while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '.')) ++i;
  if (i == 0) return 0;
  std::string number(t.substr(0, i));
  std::string_view rest = t.substr(i);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  for (char c : rest) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 0;
  }
  std::string unit = ToLower(rest);
  double mult = 0;
  // Decimal units only; Kopia writes PB and EB for very large repositories.
  if (unit.empty() || unit == "b")
    mult = 1;
  else if (unit == "kb")
    mult = 1e3;
  else if (unit == "mb")
    mult = 1e6;
  else if (unit == "gb")
    mult = 1e9;
  else if (unit == "tb")
    mult = 1e12;
  else if (unit == "pb")
    mult = 1e15;
  else if (unit == "eb")
    mult = 1e18;
  else
    return 0;
  char* end = nullptr;
  double v = std::strtod(number.c_str(), &end);
  // The scan above lets through "1.2.3", where strtod stops at the second dot, and digit runs long
  // enough to overflow to infinity; both end as 0.
  if (end != number.c_str() + number.size() || !std::isfinite(v)) return 0;
  double bytes = std::trunc(v * mult);
  // Casting a double outside the int64_t range is undefined, so the cap sits just under 2^63: "10
  // EB" is 1e19 and comes back as INT64_MAX.
  if (bytes >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(bytes);
}

// Zero stands for unreadable or negative text; the restore code takes a zero as no estimate and
// works out its own from the elapsed time.
Duration parseRemaining(std::string_view text) {
  auto d = ParseDuration(TrimSpace(text));
  if (!d || d->count() < 0) return Duration(0);
  return *d;
}

// Only the head decides whether the line counts as progress. Each later part is searched for on
// its own, and one that is missing leaves its field at the default.
std::optional<Progress> parseProgressLine(std::string_view line) {
  if (line.size() > kMaxProgressLine) return std::nullopt;
  static const std::regex kHead(R"(^[|/\-\\*]\s+\d+\s+hashing,)");
  static const std::regex kHashed(R"(\b(\d+)\s+hashed\s+\(([^)]+)\))");
  static const std::regex kUploaded(R"(\buploaded\s+([0-9.]+\s*[A-Za-z]+))");
  static const std::regex kEstimated(R"(\bestimated\s+([0-9.]+\s*[A-Za-z]+)\s+\(([0-9.]+)%\))");
  static const std::regex kLeft(R"(\(([0-9.]+)%\)\s+(\S+)\s+left)");
  // The match results point into this string, so it must outlive them and stay unchanged while
  // they are read.
  std::string t(TrimSpace(line));
  if (!spinnerFirst(t) || !std::regex_search(t, kHead)) return std::nullopt;
  Progress p{.Phase = core::RunState::kRunning};
  std::smatch m;
  if (std::regex_search(t, m, kHashed)) p.BytesDone = parseBytes(m[2].str());
  if (std::regex_search(t, m, kUploaded)) p.BytesUploaded = parseBytes(m[1].str());
  if (std::regex_search(t, m, kEstimated)) {
    p.BytesTotal = parseBytes(m[1].str());
    char* end = nullptr;
    std::string pct = m[2].str();
    double v = std::strtod(pct.c_str(), &end);
    // Set only when the whole text was a number; "4.1.5" leaves the default.
    if (end == pct.c_str() + pct.size()) p.Percent = v;
  }
  if (std::regex_search(t, m, kLeft)) p.Remaining = parseRemaining(m[2].str());
  return p;
}

// Stricter than parseProgressLine: hashed and cached must both follow the head in this order, or
// there is no result. "| 2 hashing, 14 hashed (3 MB), 7 cached" gives 14 and 7.
std::optional<FileCounts> parseFileCounts(std::string_view line) {
  if (line.size() > kMaxProgressLine) return std::nullopt;
  static const std::regex kCounts(R"(^[|/\-\\*]\s+\d+\s+hashing,\s+(\d+)\s+hashed\s+\([^)]*\),\s+(\d+)\s+cached\b)");
  std::string t(TrimSpace(line));
  std::smatch m;
  if (!spinnerFirst(t) || !std::regex_search(t, m, kCounts)) return std::nullopt;
  long long h = 0, c = 0;
  if (!ParseInt(m[1].str(), h) || !ParseInt(m[2].str(), c)) return std::nullopt;
  return FileCounts{h, c};
}

std::optional<Progress> parseRestoreLine(std::string_view line) {
  if (line.size() > kMaxProgressLine) return std::nullopt;
  static const std::regex kHead(R"(^Processed\s+(\d+)\s+\(([^)]+)\)\s+of\s+(\d+)\s+\(([^)]+)\))");
  static const std::regex kPercent(R"(\(([0-9.]+)%\))");
  // "ms" has to come before "m": the first alternative that fits wins, so otherwise "500ms" would
  // be captured as "500m", which is minutes.
  static const std::regex kRemaining(R"(\bremaining\s+((?:[0-9.]+(?:h|ms|m|s))+))");
  std::string t(TrimSpace(line));
  std::smatch m;
  if (!t.starts_with("Processed") || !std::regex_search(t, m, kHead)) return std::nullopt;
  Progress p{.Phase = core::RunState::kRunning};
  long long n = 0;
  // A count that can't be read leaves its field at the default and the rest of the line is still
  // used.
  if (ParseInt(m[1].str(), n)) p.FilesDone = n;
  p.BytesDone = parseBytes(m[2].str());
  if (ParseInt(m[3].str(), n)) p.FilesTotal = n;
  p.BytesTotal = parseBytes(m[4].str());
  // This search overwrites the head's groups, so they must all be read before it.
  if (std::regex_search(t, m, kPercent)) {
    std::string pct = m[1].str();
    char* end = nullptr;
    double v = std::strtod(pct.c_str(), &end);
    if (end == pct.c_str() + pct.size()) p.Percent = v;
  }
  if (std::regex_search(t, m, kRemaining)) p.Remaining = parseRemaining(m[1].str());
  return p;
}

// Chunks may end anywhere: the unfinished tail waits in the buffer for the next call, and text is
// parsed only once its line break arrives. In "\r\n" the second break just yields an empty line.
void ProgressWriter::Write(std::string_view chunk) {
  buf_.append(chunk);
  size_t at = 0;
  for (;;) {
    size_t brk = buf_.find_first_of("\r\n", at);
    if (brk == std::string::npos) break;
    // This view points into the buffer, which must not change until the loop is over; hence the
    // single erase afterwards.
    std::string_view line = std::string_view(buf_).substr(at, brk - at);
    if (auto p = parse_(line)) {
      last_.assign(line);
      if (emit_) emit_(*p);
    }
    at = brk + 1;
  }
  buf_.erase(0, at);
  if (buf_.size() > 65536) buf_.clear();  // no line break in sight: not progress output
}

}  // namespace fh::engine::kopia
