#include "localapi/security.h"

#include "base/text.h"

namespace fh::localapi {
namespace {

// Go's net.SplitHostPort: "host:port" or "[host]:port"; the port is not checked further.
bool splitHostPort(std::string_view hostport, std::string_view& host) {
  if (hostport.starts_with('[')) {
    auto end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':') return false;
    host = hostport.substr(1, end - 1);
    return hostport.find_first_of("[]", end + 1) == std::string_view::npos;
  }
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (hostport.substr(0, colon).find(':') != std::string_view::npos) return false;  // too many colons
  host = hostport.substr(0, colon);
  return true;
}

// Four decimal parts of 1 to 3 digits without leading zeros: what a literal IPv4 address is here,
// whatever the platform's parser would also take ("127.1", "0x7f.1").
bool strictV4(std::string_view text) {
  auto parts = Split(text, ".");
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
  }
  return true;
}

bool isLoopbackAddress(std::string_view text) {
  auto addr = parseIP(text);
  if (!addr) return false;
  if (addr->is_v4()) return addr->to_v4().is_loopback();
  auto v6 = addr->to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

}  // namespace

std::optional<boost::asio::ip::address> parseIP(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;  // no zones
  if (text.find(':') == std::string_view::npos && !strictV4(text)) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

bool isLoopbackHost(std::string_view value) {
  std::string_view host = value;
  if (std::string_view h; splitHostPort(value, h)) host = h;
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  if (EqualFold(host, "localhost")) return true;
  return isLoopbackAddress(host);
}

bool originIsLoopback(std::string_view origin) {
  // The authority follows "scheme://" (or a leading "//"); without one there is no host.
  size_t start;
  if (origin.starts_with("//")) {
    start = 2;
  } else {
    auto sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (size_t i = 0; i < sep; ++i) {
      char c = origin[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
    start = sep + 3;
  }
  auto rest = origin.substr(start);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '"' || c == '<' || c == '>') return false;
  }
  if (authority.empty()) return false;
  return isLoopbackHost(authority);
}

bool tokenEqual(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  volatile unsigned char diff = 0;  // every byte pair is combined before the result is read
  for (size_t i = 0; i < got.size(); ++i) {
    diff = diff | static_cast<unsigned char>(got[i] ^ want[i]);
  }
  return diff == 0;
}

Handler secure(std::string token, Handler next) {
  return [token = std::move(token), next = std::move(next)](const Context& ctx, const Request& req, Response& resp) {
    if (!isLoopbackHost(req.Header("Host").value_or(""))) return WriteError(resp, 403, "forbidden host");
    if (auto origin = req.Header("Origin"); origin && !origin->empty() && !originIsLoopback(*origin)) {
      return WriteError(resp, 403, "forbidden origin");
    }
    if (req.path.starts_with("/api/") && !tokenEqual(req.Header(kTokenHeader).value_or(""), token)) {
      return WriteError(resp, 401, "unauthorized");
    }
    next(ctx, req, resp);
  };
}

}  // namespace fh::localapi
