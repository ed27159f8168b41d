// Fuzz entry point: a datagram from the network is read within its bounds or refused.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "base/netaddr.h"
#include "discovery/mdns/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fh::discovery::mdns;
  auto recs = ParseAnswers(std::span<const uint8_t>(data, size));
  if (!recs) return 0;
  // Every record takes at least 11 bytes of the datagram.
  if (recs->size() * 11 > size) std::abort();
  // Each server is listed once, at an IPv4 literal and a port the connect dialog can use.
  std::set<std::string> seen;
  for (const auto& s : ServersFrom(*recs)) {
    if (!seen.insert(s.Address).second) std::abort();
    auto hp = fh::SplitHostPort(s.Address);
    if (!hp || !fh::IsIPLiteral(hp->Host) || hp->Port.empty() || hp->Port.size() > 5) std::abort();
    if (hp->Port.find_first_not_of("0123456789") != std::string::npos || std::stoi(hp->Port) > 65535) std::abort();
  }
  return 0;
}
