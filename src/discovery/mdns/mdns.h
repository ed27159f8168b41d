// One multicast DNS query for the backup servers on the local network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "discovery/discovery.h"

namespace fh::discovery::mdns {

// Where servers listen for the query unless the configuration names another group and port.
inline constexpr std::string_view kDefaultAddr = "224.0.0.251:5353";

// Asks once, from an ephemeral port, and listens for the replies; keeps no state between calls.
struct Discovery {
  std::string group = "224.0.0.251";
  uint16_t port = 5353;

  // A discovery that asks at `addr`, an IPv4 multicast group and a port ("224.0.0.251:5353").
  // Errors: a text that is not such a group and port (a unicast address, a host name, IPv6, a
  // port that is missing, 0 or above 65535).
  static Result<Discovery> At(std::string_view addr);

  // Sends the query on every up, multicast-capable IPv4 interface and once on the default route,
  // then collects replies until `listen` has passed or the context ends. Finding nothing is an
  // empty list. Errors: only "mdns listen: ..." when no socket can be opened.
  Result<std::vector<Server>> Find(const Context& ctx, Duration listen) const;
};

// IPv4 addresses of the interfaces that are up and can send multicast; empty when unknown.
std::vector<std::string> MulticastInterfaces();

}  // namespace fh::discovery::mdns
