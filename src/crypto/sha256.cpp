// OpenSSL's direct digest functions rather than EVP: the first EVP call loads the provider's
// algorithm tables, which keeps about 2 MB resident in a long-lived agent that only ever hashes
// a few short texts. The direct functions compute the same digest without them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/sha256.h"

#include <openssl/sha.h>

namespace fh::crypto {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d{};
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  SHA256_Final(d.data(), &c);
  return d;
}

std::string Sha256Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : Sha256(data)) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace fh::crypto
