// Backup servers found on the local network, as the set-up page offers them.
#pragma once

#include <string>

namespace fh::discovery {

struct Server {
  std::string Name;      // the service instance label, often the server's display name
  std::string Address;   // "192.0.2.10:8443": IPv4 address and port
  std::string Hostname;  // "backup.local:8443": the service's target host and port ("[...]" around IPv6)
  bool operator==(const Server&) const = default;
};

}  // namespace fh::discovery
