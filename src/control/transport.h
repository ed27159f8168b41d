// The control plane's HTTPS round trip: one request on a connection of its own, bounded in time and size.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace fh::control::detail {

// A TLS client configuration: either verifying against a pinned pool (optionally presenting a
// client certificate) or, for the CA bootstrap only, verifying nothing.
struct Tls;

inline constexpr Sentinel kNoCACertificate{"no certificate in the CA PEM"};

// Fails with kNoCACertificate when `caPEM` holds no usable certificate (before the key pair is
// looked at), or with OpenSSL's reason when the certificate and key cannot be used together.
Result<std::shared_ptr<const Tls>> PinnedTls(std::string_view caPEM, std::string_view certPEM, std::string_view keyPEM);
std::shared_ptr<const Tls> UnverifiedTls();

struct Answer {
  int status = 0;
  std::string statusLine;  // "404 Not Found"
  std::string body;        // at most the limit given
};

// Sends `method path` to `baseURL` + path (a body, when not empty, as application/json) and
// reads the answer's first `bodyLimit` bytes; the rest is never read. Ends with the context or
// after the request limit, whichever comes first. Errors are the transport's.
Result<Answer> RoundTrip(const Context& ctx, const Tls& tls, const std::string& baseURL, std::string_view method,
                         const std::string& path, const std::string& body, size_t bodyLimit);

// Connects to host:port and completes a TLS handshake that must verify `serverName`, then closes.
Result<> CheckHandshake(const Context& ctx, const Tls& tls, const std::string& address, const std::string& serverName,
                        Duration connectTimeout);

struct Target {
  std::string host;  // without brackets
  std::string port;
  std::string prefix;  // path of the base address, without a trailing slash
};
// Reads "https://host[:port][/prefix]"; any other scheme is refused.
Result<Target> ParseBase(const std::string& baseURL);

}  // namespace fh::control::detail
