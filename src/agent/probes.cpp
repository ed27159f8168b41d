#include "agent/probes.h"

#include <filesystem>

#include "base/files.h"
#include "base/text.h"

namespace fh::agent {

std::string dialAddress(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  std::string_view sch = url.substr(0, scheme);
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);  // user info
  std::string host;
  std::string port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return "";
    host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (after.starts_with(":"))
      port = std::string(after.substr(1));
    else if (!after.empty())
      return "";
  } else {
    auto colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      host = std::string(rest.substr(0, colon));
      port = std::string(rest.substr(colon + 1));
    } else {
      host = std::string(rest);
    }
  }
  if (host.empty()) return "";
  long long n = 0;
  if (!port.empty() && (!ParseInt(port, n) || n < 1 || n > 65535)) return "";
  if (port.empty()) port = sch == "http" ? "80" : "443";
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool dialReachable(std::string_view url, Duration timeout) {
  std::string addr = dialAddress(url);
  if (addr.empty()) return false;
  auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
  return tcpConnect(host, addr.substr(colon + 1), timeout);
}

PowerState powerFromSysfs(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(PathFromUtf8(folder), ec);
  if (ec) return {};
  bool anyMains = false;
  bool mainsOnline = false;
  bool anyBattery = false;
  bool discharging = false;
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
  if (anyBattery && !anyMains && discharging) return {false, true};
  if (anyMains && anyBattery) return {false, true};  // a mains supply that is offline, on battery
  return {};
}

}  // namespace fh::agent
