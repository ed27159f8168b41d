/*
 * Checks whether standard error is a terminal; console setup does nothing.
 */
#include <unistd.h>

#include "ctl/ctl.h"

namespace fh::ctl {

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

void PrepareConsole() {}

}  // namespace fh::ctl
