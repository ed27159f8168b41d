/*
 * Bounds a requested search limit, comparing as long long before narrowing to int.
 */
#include "core/types.h"

namespace fh::core {

int ClampSearchLimit(long long n) {
  if (n <= 0) return 200;
  if (n > 1000) return 1000;
  return static_cast<int>(n);
}

}  // namespace fh::core
