/*
 * Decides whether a request may reach the console. The wrapper made by secure checks the host,
 * then the origin, then the token, and the first failure writes the reply and ends the request.
 * The origin test cuts the authority out of the URL and hands it to the host test, so both follow
 * one rule for what is loopback. Nothing is shared between requests but the token and the next
 * handler, which the wrapper owns.
 */
#include "localapi/security.h"

#include "base/netaddr.h"
#include "base/text.h"

namespace fh::localapi {
bool isLoopbackHost(std::string_view value) {
  std::string host(value);
  // Without a port the split yields nothing and the value stays whole, brackets included: "[::1]"
  // becomes "::1" in the two steps below.
  if (auto hp = SplitHostPort(value)) host = std::move(hp->Host);
  if (host.starts_with('[')) host.erase(0, 1);
  if (host.ends_with(']')) host.pop_back();
  if (EqualFold(host, "localhost")) return true;
  return IsLoopbackIP(host);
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
    // A missing Host header becomes an empty name, which is not loopback.
    if (!isLoopbackHost(req.Header("Host").value_or(""))) return WriteError(resp, 403, "forbidden host");
    // An absent or empty Origin passes.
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
