#include <string>

#include "base/text.h"
#include "engine/engine.h"

namespace fh::engine {
namespace {

// The last element of a slash-separated path: trailing slashes dropped, "." for an empty
// path, "/" for a path made only of slashes.
std::string_view lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  auto i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

}  // namespace

bool MatchPattern(std::string_view pattern, std::string_view name) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && ++i == pattern.size()) return false;  // nothing left to escape
  }
  // Iterative match with one backtrack point: the last star and where it began matching.
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      char c = pattern[p];
      if (c == '*') {
        starP = p++;
        starN = n;
        continue;
      }
      if (c == '?' && name[n] != '/') {
        ++p;
        ++n;
        continue;
      }
      if (c == '\\') c = pattern[p + 1];
      if (pattern[p] != '?' && c == name[n]) {
        p += pattern[p] == '\\' ? 2 : 1;
        ++n;
        continue;
      }
    }
    // Mismatch: let the last star take one more character, never a slash.
    if (starP == std::string_view::npos || name[starN] == '/') return false;
    p = starP + 1;
    n = ++starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::function<bool(std::string_view)> Matcher(std::string_view query) {
  std::string q(TrimSpace(query));
  for (char& c : q) {
    if (c == '\\') c = '/';
  }
  q = ToLower(TrimSpace(q));
  if (q.size() < 2) return [](std::string_view) { return false; };
  if (q.find_first_of("*?") == std::string::npos) {
    if (q.find('/') != std::string::npos) {
      return [q](std::string_view path) { return ToLower(path).find(q) != std::string::npos; };
    }
    return [q](std::string_view path) { return ToLower(lastElement(path)).find(q) != std::string::npos; };
  }
  // Patterns are matched against one path element only, so one holding "/" never matches.
  if (q.find('/') != std::string::npos) return [](std::string_view) { return false; };
  std::string pattern;
  for (char c : q) {
    if (c == '[' || c == ']') pattern += '\\';
    pattern += c;
  }
  return [pattern](std::string_view path) { return MatchPattern(pattern, ToLower(lastElement(path))); };
}

}  // namespace fh::engine
