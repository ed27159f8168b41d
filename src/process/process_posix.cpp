#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/unique_fd.h"
#include "process/child.h"
#include "process/process.h"

extern char** environ;

namespace fh::process {
namespace {

std::error_code errnoCode(int e) {
  return {e, std::generic_category()};
}

std::string envName(std::string_view entry) {
  return std::string(entry.substr(0, entry.find('=')));
}

// The inherited environment with every variable named in `extra` replaced, then `extra`.
std::vector<std::string> buildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> names;
  for (const auto& e : extra) names.push_back(envName(e));
  std::vector<std::string> out;
  for (char** at = environ; at != nullptr && *at != nullptr; ++at) {
    std::string_view entry(*at);
    bool replaced = false;
    for (const auto& n : names) replaced = replaced || envName(entry) == n;
    if (!replaced) out.emplace_back(entry);
  }
  // Of repeated names in `extra` the last wins, as with a shell's assignments.
  for (size_t i = 0; i < extra.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < extra.size(); ++j) later = later || names[j] == names[i];
    if (!later) out.push_back(extra[i]);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Lowers the calling thread's CPU and I/O priority. On Linux both are per thread and are kept
// across exec and inherited by new threads: called in a new child before its exec, the
// program starts low from its first instruction, with no window at normal priority.
void lowerThisThread() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  // Best effort: an unprivileged caller may always lower its priority, and a kernel without
  // I/O classes simply keeps the default.
  (void)::setpriority(PRIO_PROCESS, tid, 10);
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid), kClassIdle << kClassShift);
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return OsError("pipe", errnoCode(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The program as exec finds it: a name without a slash is looked up on this process's PATH.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) return name;  // exec then fails with "not found"
    dirs.remove_prefix(colon + 1);
  }
}

// Tells the parent why the child could not become the program, and ends the child.
[[noreturn]] void failExec(int reportFd, int e) {
  (void)!::write(reportFd, &e, sizeof e);
  ::_exit(127);
}

// The child's side of the fork: only async-signal-safe calls until the exec, which either
// replaces it or fails and reports its errno on `reportFd`.
[[noreturn]] void execChild(const Command& cmd, const std::string& program, char* const argv[], char* const envp[],
                            pid_t parent, int outFd, int errFd, int reportFd) {
  // A process group of its own, so that cancelling kills the child and its descendants;
  // and the child goes when the agent goes, even killed outright, instead of working on
  // unwatched (the orchestrator's thread that starts it waits for it to end).
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  if (cmd.LowPriority) lowerThisThread();
  int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) failExec(reportFd, errno);
  // Descriptors of other threads' children (opened without close-on-exec by libraries)
  // must not leak into this one, or their readers would never see the end of a pipe.
  if (reportFd > 3) ::close_range(3, static_cast<unsigned>(reportFd) - 1, 0);
  ::close_range(static_cast<unsigned>(reportFd) + 1, ~0U, 0);
  if (!cmd.Dir.empty() && ::chdir(cmd.Dir.c_str()) != 0) failExec(reportFd, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  ::execve(program.c_str(), argv, envp);
  failExec(reportFd, errno);
}

}  // namespace

struct Child {
  pid_t pid = -1;     // also the id of its process group
  UniqueFd out, err;  // the read ends of its standard output and standard error
  std::mutex mu;
  bool reaped = false;  // under mu
};

void ChildDeleter::operator()(Child* c) const {
  delete c;
}

Result<ChildPtr> spawn(const Command& cmd) {
  auto outPipe = makePipe();
  if (!outPipe) return outPipe.error();
  auto errPipe = makePipe();
  if (!errPipe) return errPipe.error();

  std::vector<std::string> argStore{cmd.Program};
  argStore.insert(argStore.end(), cmd.Args.begin(), cmd.Args.end());
  auto argv = pointers(argStore);
  auto envStore = buildEnv(cmd.Env);
  auto envp = pointers(envStore);
  // Everything the child needs is made here: between fork and exec it may only make
  // async-signal-safe calls.
  std::string program = findProgram(cmd.Program);
  auto execPipe = makePipe();  // carries the exec's errno; closed unread when the exec worked
  if (!execPipe) return execPipe.error();
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    execChild(cmd, program, argv.data(), envp.data(), parent, outPipe->write.get(), errPipe->write.get(),
              execPipe->write.get());
  }
  int rc = pid < 0 ? errno : 0;
  if (pid > 0) {
    (void)::setpgid(pid, pid);  // also here, so that a cancel right away reaches the group
    execPipe->write.reset();
    int childErr = 0;
    ssize_t got;
    while ((got = ::read(execPipe->read.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof childErr)) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      rc = childErr;
    }
  }
  if (rc != 0) return OsError("start " + cmd.Program, errnoCode(rc));
  ChildPtr c(new Child);
  c->pid = pid;
  c->out = std::move(outPipe->read);
  c->err = std::move(errPipe->read);
  return c;
}

void killTree(Child& c) {
  // Until the child is reaped its process-group id cannot be reused, so the kill is safe.
  std::lock_guard lock(c.mu);
  if (!c.reaped) ::kill(-c.pid, SIGKILL);
}

void pump(Child& c, const Sink& out, const Sink& err) {
  std::array<pollfd, 2> fds{pollfd{c.out.get(), POLLIN, 0}, pollfd{c.err.get(), POLLIN, 0}};
  const Sink* sinks[2] = {&out, &err};
  std::string buf(64 * 1024, '\0');
  int open = 2;
  while (open > 0) {
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; fall through to the wait
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (*sinks[i]) (*sinks[i])(std::string_view(buf.data(), static_cast<size_t>(got)));
    }
  }
}

std::optional<int> reap(Child& c) {
  int status = 0;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(c.mu);
    c.reaped = true;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace fh::process
