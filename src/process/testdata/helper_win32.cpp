/*
 * Does the helper's process work through Win32: starts a copy of the running program, tests
 * whether a process has ended and reads its own priority class.
 */
#include <windows.h>

#include <string>

#include "helper.h"

namespace fh::process::testhelper {

long spawnHangingChild(const char*) {
  wchar_t self[MAX_PATH];
  if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return -1;
  // The quotes keep a path with blanks together as one argument.
  std::wstring line = std::wstring(L"\"") + self + L"\" hang";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
}

bool alive(long pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  // A process handle is signalled once the process ends, so a zero wait that times out means it
  // still runs.
  bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

std::string priority() {
  return ::GetPriorityClass(::GetCurrentProcess()) == BELOW_NORMAL_PRIORITY_CLASS ? "low" : "normal";
}

}  // namespace fh::process::testhelper
