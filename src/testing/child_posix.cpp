/*
 * Starts a program with fork and execve and follows it to its end. The constructor prepares
 * arguments and environment, forks, then blocks on a status pipe until the child has either become
 * the program or reported why it could not. Wait and Kill reap the child and store its result in
 * `exited_` and `status_`; from then on no signal is sent and Wait answers from the stored status.
 * Stop and the destructor build on these.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <regex>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "testing/child.h"

extern char** environ;

namespace fh::testing {
namespace {

// The test's environment with the changes of `o`, as execve takes it.
std::vector<std::string> childEnvironment(const ChildOptions& o) {
  // Keyed by name with the whole "NAME=value" as the value, so a later setting replaces an earlier
  // one. `unset` is applied before `env`, so a name in both ends up set.
  std::map<std::string, std::string> vars;
  for (char** e = environ; o.inheritEnv && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv;
  }
  for (const auto& name : o.unset) vars.erase(name);
  for (const auto& kv : o.env) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [name, kv] : vars) out.push_back(std::move(kv));
  return out;
}

// A bare program name found on the PATH of `env`, as a shell would run it; other names as given
// (a name found nowhere is left for execve to refuse).
std::string resolveProgram(const std::string& name, const std::vector<std::string>& env) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  std::string path = "/usr/bin:/bin";
  for (const auto& kv : env)
    if (kv.starts_with("PATH=")) path = kv.substr(5);
  // `from` may equal the size so that an empty last folder is tried too, as ".". With
  // "/usr/bin:/bin" the folders start at 0 and 9, and the next start, 14, is past the size of 13
  // and ends the loop.
  for (size_t from = 0; from <= path.size();) {
    size_t colon = path.find(':', from);
    if (colon == std::string::npos) colon = path.size();
    std::string folder = path.substr(from, colon - from);
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = colon + 1;
  }
  return name;
}

// The pointers borrow the strings' own storage, so `texts` must outlive the result and stay
// unchanged. The closing null is the end mark execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// What the child reports through its status pipe when it cannot become the program.
struct StartFailure {
  int step;  // kOpenOutput, kEnterFolder or kExec
  int err;   // errno
};
constexpr int kOpenOutput = 0, kEnterFolder = 1, kExec = 2;

// Runs in the forked child, with errno still that of the failed call. _exit skips the exit
// handlers and stream flushing that belong to the test process; `status` is what Wait later
// returns.
[[noreturn]] void failStart(int pipeFd, int step, int status) {
  StartFailure f{step, errno};
  [[maybe_unused]] auto n = ::write(pipeFd, &f, sizeof f);
  ::_exit(status);
}

}  // namespace

ChildOptions AgentOptions(const std::string& agentPath, const std::string& kopiaDir, const std::filesystem::path& dir,
                          const std::filesystem::path& out, const std::filesystem::path& err) {
  const char* path = std::getenv("PATH");
  ChildOptions o;
  o.argv = {agentPath, "-config", "agent.json"};
  o.dir = dir;
  o.out = out;
  o.err = err;
  o.unset = {"FERNHOLLOW_PASSPHRASE"};
  o.env = {"PATH=" + kopiaDir + ":" + (path ? path : "/usr/bin:/bin"), "FERNHOLLOW_KEY_DIR=" + (dir / "keys").string()};
  return o;
}

std::optional<Console> ConsoleIn(const std::string& output) {
  // The closing newline in the pattern keeps a half-written token from being taken as whole.
  static const std::regex kLine(R"(Fernhollow console: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)");
  std::smatch m;
  if (!std::regex_search(output, m, kLine)) return std::nullopt;
  return Console{std::stoi(m[1]), m[2]};
}

Child::Child(const ChildOptions& o) : out_(o.out), err_(o.err) {
  // Everything the child needs is made before the fork: between fork and exec only system calls run.
  std::vector<std::string> env = childEnvironment(o);
  std::vector<std::string> args = o.argv;
  const std::string program = args.empty() ? "" : resolveProgram(args[0], env);
  auto argv = pointers(args);
  auto envp = pointers(env);
  const std::string dir = o.dir.string(), out = o.out.string(), err = o.err.string();
  const int flags = O_WRONLY | O_CREAT | (o.append ? O_APPEND : O_TRUNC);
  // One file is opened once and its descriptor used for both streams, so they share a write
  // position; two separate opens without O_APPEND would overwrite each other's text.
  const bool shared = !out.empty() && out == err;
  // The child reports a failed start through this pipe; exec closes it, so an empty read means
  // the program runs.
  int status[2];
  // Close-on-exec is what makes a successful execve show up as end of file in the parent.
  if (::pipe2(status, O_CLOEXEC) != 0) {
    startError_ = fmt::format("cannot make a pipe to start {:?}: {}; the test has run out of file descriptors", program,
                              std::error_code(errno, std::generic_category()).message());
    // Marked as ended with no pid, so Wait returns kNotStarted at once and the destructor has
    // nothing to stop.
    exited_ = true;
    status_ = kNotStarted;
    return;
  }
  pid_ = ::fork();
  // Saved before the close below can change errno.
  const int forkErr = errno;
  if (pid_ == 0) {
    ::close(status[0]);
    int fo = out.empty() ? -1 : ::open(out.c_str(), flags, 0644);
    if (!out.empty() && fo < 0) failStart(status[1], kOpenOutput, 126);
    int fe = shared ? fo : (err.empty() ? -1 : ::open(err.c_str(), flags, 0644));
    if (!err.empty() && fe < 0) failStart(status[1], kOpenOutput, 126);
    if (fo >= 0) ::dup2(fo, 1);
    if (fe >= 0) ::dup2(fe, 2);
    // Entered after the output files are opened, so their relative paths resolve against the
    // test's folder, while a relative program path containing a slash resolves against `dir`.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) failStart(status[1], kEnterFolder, 126);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached when execve failed, since on success it does not return.
    failStart(status[1], kExec, kNotStarted);
  }
  ::close(status[1]);
  if (pid_ < 0) {
    startError_ = fmt::format("cannot start {:?}: {}; the system may be out of processes or memory", program,
                              std::error_code(forkErr, std::generic_category()).message());
    exited_ = true;
    status_ = kNotStarted;
  } else {
    // The parent's write end is closed by now; otherwise this read would never see end of file.
    // Zero bytes mean the program runs, a full StartFailure means it does not.
    StartFailure f{};
    ssize_t n;
    do {
      n = ::read(status[0], &f, sizeof f);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof f)) {
      const std::string why = std::error_code(f.err, std::generic_category()).message();
      // `exited_` stays false here: the failed child is still to be reaped, and Wait collects its
      // 126 or 127.
      startError_ =
          f.step == kOpenOutput
              ? fmt::format("cannot open the output files of {:?}: {}; check that their folder exists", program, why)
          : f.step == kEnterFolder
              ? fmt::format("cannot enter {:?} to start {:?}: {}; create the folder first", dir, program, why)
              : fmt::format("cannot run {:?}: {}; check that it is installed, on PATH and executable", program, why);
    }
  }
  ::close(status[0]);
}

Child::~Child() {
  if (pid_ <= 0 || exited_) return;
  if (Stop(std::chrono::seconds(10)) != kStillRunning) return;
  Kill();
}

void Child::Signal(int sig) const {
  // A reaped pid may be given to another process, so nothing is sent once `exited_` is set.
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

int Child::Wait(std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Answers repeated calls after the child was reaped, when waitpid could no longer report it.
    if (exited_) return status_;
    int st = 0;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      // A program that exits with 3 gives 3; one ended by SIGKILL, signal 9, gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      continue;
    }
    // Checked after the poll, so a zero limit still notices a program that has already ended.
    if (std::chrono::steady_clock::now() >= until) return kStillRunning;
    std::this_thread::sleep_for(10ms);
  }
}

int Child::Stop(std::chrono::milliseconds limit) {
  // Does nothing for a program already reaped, and Wait then returns the stored status.
  Signal(SIGTERM);
  return Wait(limit);
}

void Child::Kill() {
  if (pid_ <= 0 || exited_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  // A signal arriving in the test can interrupt the wait, so it is repeated until the child is
  // reaped.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

std::string Child::Out() const {
  // Empty without an output file, as the text then went to the test's own output, and also when
  // the file cannot be read.
  return out_.empty() ? "" : ReadFile(out_).value_or("");
}
std::string Child::Err() const {
  return err_.empty() ? "" : ReadFile(err_).value_or("");
}

}  // namespace fh::testing
