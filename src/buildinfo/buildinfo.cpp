/*
 * Assembles the build description from facts fixed at compile time, and orders version texts by
 * their numeric parts.
 */
#include "buildinfo/buildinfo.h"

#include <array>
#include <optional>

#include "base/text.h"
#include "buildinfo_gen.h"

namespace fh::buildinfo {
namespace {

std::optional<std::array<long long, 4>> parse(std::string_view v) {
  auto parts = Split(v, ".");
  if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
  std::array<long long, 4> out{};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    // Five digits at most keep n below 100000, so the sum cannot overflow.
    if (p.empty() || p.size() > 5) return std::nullopt;
    long long n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    out[i] = n;
  }
  return out;
}

}  // namespace

Info FromBuild(std::string version, std::string_view revision, std::string_view modifiedFlag) {
  Info i;
  i.Version = std::move(version);
  i.Compiler = "gcc " __VERSION__;
  i.OS = FH_TARGET_OS;
  i.Arch = "amd64";
  // Without a revision the modified flag is ignored and stays false.
  if (!revision.empty()) {
    i.Commit = std::string(revision.substr(0, 12));
    i.Modified = modifiedFlag == "true";
  }
  return i;
}

Info Get() {
  return FromBuild(FH_VERSION, FH_BUILD_REVISION, FH_BUILD_MODIFIED);
}

std::string String(const Info& i) {
  if (i.Commit.empty()) return i.Version;
  return i.Version + " (commit " + i.Commit + (i.Modified ? ", modified" : "") + ")";
}

bool Newer(std::string_view candidate, std::string_view current) {
  auto a = parse(candidate);
  auto b = parse(current);
  if (!a || !b) return false;
  for (size_t k = 0; k < 4; ++k) {
    // The first differing part decides, as a number: 0.4.14 is newer than 0.4.9, although it sorts
    // lower as text.
    if ((*a)[k] != (*b)[k]) return (*a)[k] > (*b)[k];
  }
  return false;
}

}  // namespace fh::buildinfo
