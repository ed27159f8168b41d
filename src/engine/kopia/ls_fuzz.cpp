// Fuzz entry point: a line of Kopia's long listing becomes an entry with a name, or nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/kopia/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fh::engine::kopia;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  for (std::string_view prefix : {std::string_view(), std::string_view("Docs/2024")}) {
    auto e = parseLsLine(line, prefix);
    if (!e) continue;
    if (e->Size < 0) std::abort();
    std::string_view path = e->Path;
    if (!prefix.empty()) {
      if (!path.starts_with(prefix) || path.size() <= prefix.size() || path[prefix.size()] != '/') std::abort();
      path.remove_prefix(prefix.size() + 1);
    }
    // The entry names something: a listing row never stands for the folder being listed.
    if (path.empty()) std::abort();
  }
  return 0;
}
