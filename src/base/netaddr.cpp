/*
 * Takes host and port text apart, joins it again and decides whether a host is a literal or
 * loopback IP address. SplitAuthority handles the forms without a port itself and leaves the rest
 * to SplitHostPort, so both refuse malformed text in the same words. The two address tests share
 * parseIP, which filters the text before Asio parses it, so they agree on what a literal is. No
 * name is looked up.
 */
#include "base/netaddr.h"

#include <optional>

#include <boost/asio/ip/address.hpp>

#include "base/text.h"

namespace fh {
namespace {

// Four decimal parts of 1 to 3 digits without leading zeros: what a literal IPv4 address is here,
// whatever the platform's parser would also take ("127.1", "0x7f.1").
bool strictV4(std::string_view text) {
  // Split keeps empty parts, so "1..2.3" gives four parts and fails on the empty one below.
  auto parts = Split(text, ".");
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    // At most three digits keep v at 999 or less, so it cannot overflow. "0" passes and "00" does
    // not.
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

std::optional<boost::asio::ip::address> parseIP(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;  // no zones
  // Windows' address parser also takes "[::1]"; a bracketed host is not a bare address here.
  if (text.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  // Without a colon the text can only be IPv4 and must pass the strict form first; text with a
  // colon goes on to Asio.
  if (text.find(':') == std::string_view::npos && !strictV4(text)) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

// A host alone may hold no bracket of its own.
Result<> checkBrackets(std::string_view host) {
  if (host.find('[') != std::string_view::npos) return Error("unexpected '[' in address");
  if (host.find(']') != std::string_view::npos) return Error("unexpected ']' in address");
  return {};
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return Error("missing port in address");
  std::string_view host;
  size_t from = 0;   // where a '[' may no longer appear
  size_t after = 0;  // where a ']' may no longer appear
  if (hostport.starts_with('[')) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in address");
    if (close + 1 == hostport.size()) return Error("missing port in address");
    // The colon right after ']' must also be the last one. In "[::1]:80:90" the ']' is at 4 and
    // the last colon at 8, so there are too many; in "[::1]x:80" an 'x' follows the bracket, so
    // the port counts as missing.
    if (close + 1 != colon) {
      return Error(hostport[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostport.substr(1, close - 1);
    from = 1;
    // For "[a]:8]0" the search for ']' starts at 3 and finds the stray one at 5.
    after = close + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Error("too many colons in address");
  }
  if (hostport.find('[', from) != std::string_view::npos) return Error("unexpected '[' in address");
  if (hostport.find(']', after) != std::string_view::npos) return Error("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

Result<HostPort> SplitAuthority(std::string_view authority) {
  if (authority.starts_with('[')) {
    if (authority.ends_with(']')) {
      auto host = authority.substr(1, authority.size() - 2);
      // Catches "[a]b]", whose outer brackets match but whose host would be "a]b".
      if (auto r = checkBrackets(host); !r) return r.error();
      return HostPort{std::string(host), ""};
    }
    return SplitHostPort(authority);
  }
  const auto colon = authority.find(':');
  if (colon == std::string_view::npos) {
    if (auto r = checkBrackets(authority); !r) return r.error();
    return HostPort{std::string(authority), ""};
  }
  return SplitHostPort(authority);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // The host must come without brackets, or "[::1]" would get a second pair.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IsIPLiteral(std::string_view host) {
  return parseIP(host).has_value();
}

bool IsLoopbackIP(std::string_view host) {
  auto addr = parseIP(host);
  if (!addr) return false;
  if (addr->is_v4()) return addr->to_v4().is_loopback();
  auto v6 = addr->to_v6();
  // Asio's IPv6 test accepts just ::1, so a mapped address is unpacked to IPv4 first.
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

}  // namespace fh
