// Client-side TLS settings for the bridge and the control plane: the pinned CA, the client certificate and the server
// check.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "base/error.h"

using SSL = struct ssl_st;

namespace fh::tlsbridge {

// The CA text held no certificate that could be read.
inline constexpr Sentinel kNoCACertificates{"no certificates found in CA PEM"};

// A TLS 1.2+ client context that verifies the server against the certificates of `caPEM` only
// (never the system's roots). When `clientCertPEM` or `clientKeyPEM` is given it presents that
// pair, certificates after the leaf going out as its chain; a missing half is an error. Fails with
// kNoCACertificates before the pair is looked at, or with OpenSSL's reason for a pair that cannot be
// used ("private key does not match certificate").
Result<std::shared_ptr<boost::asio::ssl::context>> PinnedClientContext(std::string_view caPEM,
                                                                       std::string_view clientCertPEM,
                                                                       std::string_view clientKeyPEM);

// A TLS 1.2+ client context that trusts only the certificates of `caPEM` (never the system's
// roots) and, when both are non-empty, presents `clientCertPEM` with `clientKeyPEM`. Errors
// carry the bridge's own texts ("tlsbridge: no certificates found in CA PEM",
// "tlsbridge: client certificate: ...").
Result<std::shared_ptr<boost::asio::ssl::context>> NewClientContext(std::string_view caPEM,
                                                                    std::string_view clientCertPEM,
                                                                    std::string_view clientKeyPEM);

// Makes the handshake on `ssl` accept only a certificate naming `hostname`: an IP address is
// matched against IP SANs, anything else against DNS names (and sent as SNI).
Result<> ExpectServerName(SSL* ssl, const std::string& hostname);

// The text of the oldest OpenSSL error queued on this thread (the queue is cleared), or `fallback`.
std::string OpenSslErrorText(std::string_view fallback);

}  // namespace fh::tlsbridge
