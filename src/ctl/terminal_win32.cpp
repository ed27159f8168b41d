#include <windows.h>

#include "ctl/ctl.h"

namespace fh::ctl {

bool StderrIsTerminal() {
  // A redirected handle (file or pipe) has no console mode.
  DWORD mode = 0;
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

void PrepareConsole() {
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace fh::ctl
