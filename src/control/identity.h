// Whether a stored client certificate is this machine's identity with a given control plane.
#pragma once

#include <string>
#include <string_view>

namespace fh::control {

// True only when the first block of `certPEM` is a certificate whose subject common name is
// `clientID` and which verifies now, for client authentication, against the certificates of
// `caPEM` alone. Any failure (no CA certificate, expired, another CA) gives false.
bool IssuedFor(std::string_view certPEM, std::string_view caPEM, const std::string& clientID);

}  // namespace fh::control
