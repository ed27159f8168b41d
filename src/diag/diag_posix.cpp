/*
 * Asks gethostname for this machine's name and turns a failure into an empty string.
 */
#include <unistd.h>

#include "diag/diag.h"

namespace fh::diag {

std::string Hostname() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, so a name that fills the rest still ends in a
  // null.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace fh::diag
