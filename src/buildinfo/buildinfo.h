// Which build of the programs is running, and comparing version texts.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace fh::buildinfo {

struct Info {
  std::string Version;
  std::string Commit;  // first 12 characters of the source revision; empty when unknown
  bool Modified = false;
  std::string Compiler;
  std::string OS;
  std::string Arch;
};
template <class V>
void JsonFields(V& v, Info& r) {
  v("version", r.Version);
  v("commit", r.Commit, json::kOmitEmpty);
  v("modified", r.Modified, json::kOmitEmpty);
  v("compiler", r.Compiler);
  v("os", r.OS);
  v("arch", r.Arch);
}

// The running program's build.
Info Get();
// Builds the Info from raw build facts (the revision is cut to 12 characters, the flag must
// be exactly "true"); Get uses it with the facts recorded at build time.
Info FromBuild(std::string version, std::string_view revision, std::string_view modifiedFlag);
// "0.4.14", or "0.4.14 (commit abcdef123456, modified)".
std::string String(const Info& i);
// True when `candidate` is strictly newer than `current`; false when either cannot be read
// (2 to 4 dot-separated parts of 1 to 5 ASCII digits).
bool Newer(std::string_view candidate, std::string_view current);

}  // namespace fh::buildinfo
