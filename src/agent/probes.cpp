/*
 * Turns raw readings into answers that keep "no" apart from "cannot tell", and server URLs into
 * something to dial. The metered and power functions return a default state, with known false,
 * when their input settles nothing. dialReachable passes a URL through dialAddress, splits the
 * result again and hands host and port to the platform's tcpConnect, so an unreadable URL is
 * turned down before a socket is opened.
 */
#include "agent/probes.h"

#include <filesystem>

#include "base/files.h"
#include "base/netaddr.h"
#include "base/text.h"

namespace fh::agent {

MeteredState meteredFromNetworkManager(uint32_t value) {
  switch (value) {
    case 1:  // yes
    case 3:  // guessed yes
      return {true, true};
    case 2:  // no
    case 4:  // guessed no
      return {false, true};
    default: return {};
  }
}

MeteredState meteredFromCost(uint32_t cost) {
  constexpr uint32_t kUnrestricted = 0x1, kFixed = 0x2, kVariable = 0x4, kOverDataLimit = 0x10000, kRoaming = 0x40000;
  // The metering bits come first because they can be set beside unrestricted: 0x40001,
  // unrestricted while roaming, is metered.
  if (cost & (kFixed | kVariable | kOverDataLimit | kRoaming)) return {true, true};
  if (cost & kUnrestricted) return {false, true};
  return {};
}

std::string dialAddress(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  std::string_view sch = url.substr(0, scheme);
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);  // user info
  auto hp = SplitAuthority(rest);
  if (!hp) return "";
  auto& [host, port] = *hp;
  if (host.empty()) return "";
  long long n = 0;
  if (!port.empty() && (!ParseInt(port, n) || n < 1 || n > 65535)) return "";
  if (port.empty()) port = sch == "http" ? "80" : "443";
  return JoinHostPort(host, port);
}

bool dialReachable(std::string_view url, Duration timeout) {
  std::string addr = dialAddress(url);
  if (addr.empty()) return false;
  auto hp = SplitHostPort(addr);
  return hp && tcpConnect(hp->Host, hp->Port, timeout);
}

PowerState powerFromSysfs(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(PathFromUtf8(folder), ec);
  if (ec) return {};
  bool anyMains = false;
  bool mainsOnline = false;
  bool anyBattery = false;
  bool discharging = false;
  // A missing or unreadable attribute becomes empty; trimming drops the newline after a sysfs
  // value, which would defeat the comparisons below.
  auto read = [](const std::filesystem::path& p) { return std::string(TrimSpace(ReadFile(p).value_or(""))); };
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string type = read(it->path() / "type");
    if (type == "Mains" || type == "USB") {
      std::string online = read(it->path() / "online");
      if (online.empty()) continue;
      anyMains = true;
      mainsOnline = mainsOnline || online == "1";
    } else if (type == "Battery") {
      // Peripheral batteries (a mouse, a headset) say "scope: Device"; they do not power us.
      if (read(it->path() / "scope") == "Device") continue;
      std::string status = read(it->path() / "status");
      if (status.empty()) continue;
      anyBattery = true;
      discharging = discharging || status == "Discharging";
    }
  }
  if (mainsOnline) return {true, true};
  // Without a mains entry, only a discharging battery proves battery power: a full one alone stays
  // unknown.
  if (anyBattery && !anyMains && discharging) return {false, true};
  if (anyMains && anyBattery) return {false, true};  // a mains supply that is offline, on battery
  return {};
}

}  // namespace fh::agent
