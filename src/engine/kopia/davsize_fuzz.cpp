// Fuzz entry point: a WebDAV multistatus answer is read into members or refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/kopia/davsize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fh::engine::kopia;
  auto entries = parseMultistatus(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries) {
    if (entries.error().message().empty()) std::abort();
    return 0;
  }
  for (const auto& e : *entries) {
    if (e.length && *e.length < 0) std::abort();
    if (e.href.size() > 1 && e.href.back() == '/') std::abort();
  }
  return 0;
}
