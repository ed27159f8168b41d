#include <windows.h>
#include <tlhelp32.h>

#include "base/unique_handle.h"
#include "engine/kopia/testdata/integration.h"

namespace fh::engine::kopia::testdata {

// Unreadable files need a second account to test against (an administrator reads through
// deny entries with backup privilege); the tests that need them skip on Windows.
std::string unprivilegedKopia(const std::filesystem::path&, const std::filesystem::path&) {
  return "";
}
void makeUnreadable(const std::filesystem::path&) {}

// Another process's environment lies in its memory, out of reach of a snapshot; the engine
// starts Kopia as a direct child, and the tests run one engine at a time, so this counts the
// kopia.exe children of this process.
int kopiaProcessesUsing(const std::filesystem::path&) {
  UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return -1;  // fails the test's comparison instead of passing it silently
  DWORD self = ::GetCurrentProcessId();
  int n = 0;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = ::Process32FirstW(snap.get(), &pe); ok; ok = ::Process32NextW(snap.get(), &pe)) {
    if (pe.th32ParentProcessID == self &&
        ::CompareStringOrdinal(pe.szExeFile, -1, L"kopia.exe", -1, TRUE) == CSTR_EQUAL) {
      ++n;
    }
  }
  return n;
}

}  // namespace fh::engine::kopia::testdata
