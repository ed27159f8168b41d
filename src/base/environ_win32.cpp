/*
 * Reads arguments and variables through the wide Windows calls and narrows them to UTF-8, so
 * characters outside the process's code page survive.
 */
#include <windows.h>
#include <shellapi.h>

#include "base/environ.h"
#include "base/unique_handle.h"
#include "base/utf16.h"

namespace fh {

std::vector<std::string> Utf8Args(int argc, char** argv) {
  int n = 0;
  LocalPtr<LPWSTR> wide;
  *wide.out() = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide.get() == nullptr) return {argv, argv + argc};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(Narrow(wide.get()[i]));
  return out;
}

std::optional<std::string> Getenv(const std::string& name) {
  std::wstring w = Widen(name);
  // With no buffer the call returns the size needed, terminating null included; the second call
  // returns the length without it, so the resize drops that null.
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  n = ::GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  buf.resize(n);
  return Narrow(buf);
}

int64_t ProcessID() {
  return static_cast<int64_t>(::GetCurrentProcessId());
}

}  // namespace fh
