// Fingerprints of CA certificates, compared with the one an enrolment code carries.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace fh::ca {

struct FingerprintResult {
  bool found = false;
  std::array<uint8_t, 32> digest{};  // SHA-256 of the certificate's DER bytes; zero when not found
  // That certificate alone as PEM, without whatever came before or after it in the text: what
  // may be trusted once the digest matches. Empty when not found.
  std::string certPEM;
};

// The fingerprint of the first PEM block when it is a certificate; later blocks are ignored,
// and a first block of another type (a private key, say) gives not found. Never fails.
FingerprintResult Fingerprint(std::string_view pem);

}  // namespace fh::ca
