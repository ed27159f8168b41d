/*
 * Fills a buffer from getrandom, looping because one call may return fewer bytes than asked for.
 */
#include <sys/random.h>

#include <cerrno>

#include "crypto/random.h"

namespace fh::crypto {

bool RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      // A signal interrupted the call before it delivered anything, so the same request is
      // repeated.
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace fh::crypto
