// Fuzz entry point: any pasted text either fails with a sentence or gives a code that survives
// its own encoding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "enrolcode/base32.h"
#include "enrolcode/enrolcode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fh::enrolcode;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = Parse(text);
  if (!c) {
    if (c.error().message().empty()) std::abort();
    return 0;
  }
  auto bin = Encode(*c);
  if (!bin) std::abort();  // a parsed code must encode
  auto again = Parse("FH1-" + Base32Encode(*bin));
  if (!again || !(*again == *c)) std::abort();
  return 0;
}
