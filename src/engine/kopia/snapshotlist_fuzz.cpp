// Fuzz entry point: Kopia's snapshot list and a single snapshot manifest are read or refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/kopia/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fh::engine::kopia;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto list = parseSnapshotList(text)) {
    for (const auto& s : *list) {
      if (!s.Incomplete.empty()) std::abort();
    }
  } else if (list.error().message().empty()) {
    std::abort();
  }
  if (auto m = parseManifest("k0123", text); m && *m && ((*m)->ID != "k0123" || !(*m)->Incomplete.empty()))
    std::abort();
  return 0;
}
