/*
 * Zeroes a string's bytes through OPENSSL_cleanse, which the compiler cannot drop as a dead store,
 * before emptying it.
 */
#include "keystore/dpapi/dpapi.h"

#include <openssl/crypto.h>

namespace fh::keystore::dpapi {

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace fh::keystore::dpapi
