/*
 * Sends standard error to a file at both the Win32 and the C runtime level, and reports unhandled
 * exceptions and std::terminate on it. Both handlers flush at once because the process is about to
 * end. Without the redirect the reports go to whatever standard error already was.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/unique_handle.h"
#include "logfile/logfile.h"

namespace fh::logfile {
namespace {

const char* g_program = "program";

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* info) {
  std::fprintf(stderr, "%s: fatal exception 0x%08lx at %p\n", g_program,
               static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
               info->ExceptionRecord->ExceptionAddress);
  std::fflush(stderr);
  // Passing the exception on leaves the system's usual handling of it in place.
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

// The file becomes both the Win32 standard-error handle (what the runtime and child processes
// see) and the C runtime's descriptor 2 (what stderr and std::cerr write to).
Result<> RedirectStderr(const std::filesystem::path& path) {
  UniqueHandle h(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return OsError("open " + path.string(), LastError());
  if (!::SetStdHandle(STD_ERROR_HANDLE, h.get())) return OsError("SetStdHandle", LastError());
  // release hands the handle to the descriptor, which now owns it; fd stays open because closing
  // it would also close the handle given to SetStdHandle.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.release()), _O_APPEND | _O_BINARY);
  if (fd < 0) return Error("redirect standard error: _open_osfhandle failed");
  std::fflush(stderr);
  if (_dup2(fd, 2) != 0) return Error("redirect standard error: _dup2 failed");
  return {};
}

void InstallCrashReport(const char* program) {
  // Just the pointer is kept, so the string must live as long as a report may be made.
  g_program = program;
  ::SetUnhandledExceptionFilter(onUnhandled);
  std::set_terminate([] {
    std::fprintf(stderr, "%s: terminate called\n", g_program);
    std::fflush(stderr);
    std::abort();
  });
}

}  // namespace fh::logfile
