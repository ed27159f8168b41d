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

}  // namespace

Result<> Run(const Context& ctx, const Command& cmd, const Sink& out, const Sink& err) {
  if (auto done = ctx.Err(); !done) return done.error();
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
  const int outFd = outPipe->write.get(), errFd = errPipe->write.get(), reportFd = execPipe->write.get();

  pid_t pid = ::fork();
  if (pid == 0) {
    // A process group of its own, so that cancelling kills the child and its descendants;
    // and the child goes when the agent goes, even killed outright, instead of working on
    // unwatched (the orchestrator's thread that starts it waits for it to end).
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto fail = [&](int e) {
      (void)!::write(reportFd, &e, sizeof e);
      ::_exit(127);
    };
    if (::getppid() != parent) ::_exit(127);
    if (cmd.LowPriority) lowerThisThread();
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) fail(errno);
    // Descriptors of other threads' children (opened without close-on-exec by libraries)
    // must not leak into this one, or their readers would never see the end of a pipe.
    if (reportFd > 3) ::close_range(3, static_cast<unsigned>(reportFd) - 1, 0);
    ::close_range(static_cast<unsigned>(reportFd) + 1, ~0U, 0);
    if (!cmd.Dir.empty() && ::chdir(cmd.Dir.c_str()) != 0) fail(errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::execve(program.c_str(), argv.data(), envp.data());
    fail(errno);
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
  outPipe->write.reset();
  errPipe->write.reset();

  std::mutex mu;
  bool reaped = false;
  // Until the child is reaped its process-group id cannot be reused, so the kill is safe.
  CancelCallback onStop = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    if (!reaped) ::kill(-pid, SIGKILL);
  });

  std::array<pollfd, 2> fds{pollfd{outPipe->read.get(), POLLIN, 0}, pollfd{errPipe->read.get(), POLLIN, 0}};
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

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu);
    reaped = true;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (auto done = ctx.Err(); !done) return done.error();
  if (WIFSIGNALED(status)) return Error("", std::error_code(-WTERMSIG(status), ExitCategory()));
  return Error("", std::error_code(WEXITSTATUS(status), ExitCategory()));
}

}  // namespace fh::process
