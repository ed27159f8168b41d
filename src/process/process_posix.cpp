#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

// Lowers the calling thread's CPU and I/O priority. On Linux both are per thread and a new
// process inherits them from the thread that creates it, so spawning from a thread that
// lowered itself starts the child low from its first instruction, with no window in which
// it or its first threads run at normal priority.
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

// posix_spawn's attribute and file-action objects with their destroy calls.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<> Run(const Context& ctx, const Command& cmd, const Sink& out, const Sink& err) {
  if (auto done = ctx.Err(); !done) return done.error();
  auto outPipe = makePipe();
  if (!outPipe) return outPipe.error();
  auto errPipe = makePipe();
  if (!errPipe) return errPipe.error();

  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, outPipe->write.get(), 1);
  posix_spawn_file_actions_adddup2(&s.actions, errPipe->write.get(), 2);
  // Descriptors of other threads' children (opened without close-on-exec by libraries)
  // must not leak into this one, or their readers would never see the end of a pipe.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, cmd.Dir.c_str());
  // A process group of its own, so that cancelling kills the child and its descendants.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);

  std::vector<std::string> argStore{cmd.Program};
  argStore.insert(argStore.end(), cmd.Args.begin(), cmd.Args.end());
  auto argv = pointers(argStore);
  auto envStore = buildEnv(cmd.Env);
  auto envp = pointers(envStore);

  pid_t pid = -1;
  int rc = 0;
  auto spawn = [&] {
    rc = cmd.Program.find('/') == std::string::npos
             ? ::posix_spawnp(&pid, cmd.Program.c_str(), &s.actions, &s.attr, argv.data(), envp.data())
             : ::posix_spawn(&pid, cmd.Program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  };
  if (cmd.LowPriority) {
    std::jthread([&] {
      lowerThisThread();
      spawn();
    }).join();
  } else {
    spawn();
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
