/*
 * Points standard error at a file opened for appending and makes a dying process leave a line
 * there. The signal handler and the terminate handler share g_program, which names the process in
 * their reports. A terminate ends in abort, so its line is followed by one from the SIGABRT
 * handler.
 */
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/unique_fd.h"
#include "logfile/logfile.h"

namespace fh::logfile {
namespace {

const char* g_program = "program";

void writeAll(const char* s) {
  (void)!::write(STDERR_FILENO, s, strlen(s));
}

// Only async-signal-safe calls: write, then the default action re-raised.
void onFatalSignal(int sig) {
  writeAll(g_program);
  writeAll(": fatal signal ");
  char num[8];
  int n = 0;
  int v = sig;
  char rev[8];
  // Digits come out lowest first, so 15 gives "51" in rev and the loop below turns it round;
  // stopping at seven leaves num room for its terminator.
  do {
    rev[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 7);
  for (int i = 0; i < n; ++i) num[i] = rev[n - 1 - i];
  num[n] = '\0';
  writeAll(num);
  writeAll(" (");
  writeAll(sigabbrev_np(sig) != nullptr ? sigabbrev_np(sig) : "?");
  writeAll(")\n");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

Result<> RedirectStderr(const std::filesystem::path& path) {
  // O_CLOEXEC covers just this descriptor: dup2 clears the flag on the copy, so child processes
  // still inherit standard error.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return OsError("open " + path.string(), {errno, std::generic_category()});
  std::fflush(stderr);
  if (::dup2(fd.get(), STDERR_FILENO) < 0) return OsError("redirect standard error", {errno, std::generic_category()});
  return {};
}

void InstallCrashReport(const char* program) {
  g_program = program;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    // The signal is back at its default as soon as the handler starts, so the same fault inside it
    // ends the process.
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &sa, nullptr);
  }
  std::set_terminate([] {
    std::fprintf(stderr, "%s: terminate called", g_program);
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, " after an uncaught exception: %s", ex.what());
      } catch (...) {
        std::fprintf(stderr, " after an uncaught exception");
      }
    }
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::abort();
  });
}

}  // namespace fh::logfile
