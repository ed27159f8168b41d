// Fuzz entry point: a datagram from the network is read within its bounds or refused.
#include <cstdint>
#include <cstdlib>

#include "discovery/mdns/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fh::discovery::mdns;
  auto recs = ParseAnswers(std::span<const uint8_t>(data, size));
  if (!recs) return 0;
  // Every record takes at least 11 bytes of the datagram.
  if (recs->size() * 11 > size) std::abort();
  for (const auto& s : ServersFrom(*recs)) {
    if (s.Address.empty()) std::abort();
  }
  return 0;
}
