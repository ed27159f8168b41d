/*
 * Detects Wine by an export that its ntdll.dll has and Windows' own lacks; SetEnv goes through the
 * C runtime.
 */
#include <windows.h>

#include <cstdlib>

#include "testing/platform.h"

namespace fh::testing {
bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
void SetEnv(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
}
}  // namespace fh::testing
