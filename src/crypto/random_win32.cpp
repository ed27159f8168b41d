/*
 * Fills a buffer from the Windows system generator in chunks, because BCryptGenRandom takes a
 * ULONG length while size_t may be wider.
 */
#include <windows.h>

#include <bcrypt.h>

#include "crypto/random.h"

namespace fh::crypto {

bool RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // With at most 0x10000000 bytes per call, the cast to ULONG cannot cut the length.
    ULONG chunk = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

}  // namespace fh::crypto
