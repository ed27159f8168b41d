// What the agent measures before a scheduled run: mains power and whether the server answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"

namespace fh::agent {

struct PowerState {
  bool onAC = false;
  bool known = false;  // false: the power state could not be read; onAC means nothing
};

// Windows: GetSystemPowerStatus (ACLineStatus 1 = mains, 0 = battery, anything else unknown).
// Linux: /sys/class/power_supply — a mains supply online means mains; only batteries, one of
// them discharging, means battery; nothing readable means unknown.
PowerState onACPower();
// The Linux reading from a power_supply folder (separate so tests can give it a fake tree).
PowerState powerFromSysfs(const std::string& folder);

struct MeteredState {
  bool metered = false;
  bool known = false;  // false: the connection's cost could not be read; metered means nothing
};

// Windows: the network list manager's connection cost. Linux: NetworkManager's Metered
// property over the system bus; without NetworkManager the connection counts as not metered.
MeteredState onMeteredNetwork();
// NetworkManager's NMMetered value: 1 (yes) and 3 (guessed yes) are metered, 2 and 4 are not,
// 0 and anything else is unknown.
MeteredState meteredFromNetworkManager(uint32_t value);
// A connection-cost bit set: fixed or variable cost, over the data limit or roaming is
// metered; unrestricted alone is not; 0 is unknown.
MeteredState meteredFromCost(uint32_t cost);

// "host:port" to dial for a server URL: the port from the URL, else 443 (80 for "http");
// IPv6 hosts in brackets. Empty when the URL has no host or cannot be read.
std::string dialAddress(std::string_view url);
// True when a TCP connection to the URL's host and port opens within `timeout`; closed at once.
bool dialReachable(std::string_view url, Duration timeout = std::chrono::seconds(3));
// Opens and closes a TCP connection to host:port (platform files).
bool tcpConnect(const std::string& host, const std::string& port, Duration timeout);

}  // namespace fh::agent
