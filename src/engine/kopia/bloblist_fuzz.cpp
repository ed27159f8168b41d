// Fuzz entry point: Kopia's blob list is read into a repository size or refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/kopia/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fh::engine::kopia;
  auto total = parseBlobList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (total && *total < 0) std::abort();
  if (!total && total.error().message().empty()) std::abort();
  return 0;
}
