#include <windows.h>

#include "testing/platform.h"

namespace fh::testing {
bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
}  // namespace fh::testing
