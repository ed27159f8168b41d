/*
 * Uses POSIX and Linux calls to start a hanging child, probe a process by id and read this
 * process's own priorities.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "helper.h"

extern char** environ;

namespace fh::process::testhelper {

long spawnHangingChild(const char* self) {
  pid_t pid = -1;
  char hang[] = "hang";
  char* argv[] = {const_cast<char*>(self), hang, nullptr};
  if (::posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

bool alive(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // A killed child whose parent is gone may linger as a zombie until it is reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may itself contain ")", so the last one is sought: in "7 (a) b) Z" the state
  // letter stands two characters after it.
  auto close = all.rfind(')');
  // An unreadable stat file gives empty text, which leaves kill's answer standing: alive.
  return close == std::string::npos || close + 2 >= all.size() || all[close + 2] != 'Z';
}

std::string priority() {
  int nice = ::getpriority(PRIO_PROCESS, 0);
  long io = ::syscall(SYS_ioprio_get, 1, 0);
  return nice >= 10 && (io >> 13) == 3 ? "low" : "normal";
}

}  // namespace fh::process::testhelper
