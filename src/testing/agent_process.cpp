/*
 * Runs the agent as a forked child process that tests watch through its files and exit status. The
 * constructor's child branch redirects output, enters the folder, sets the environment and becomes
 * the agent, while the parent returns at once. Wait reaps the child and sets `exited`, which keeps
 * the destructor from signalling a pid already collected. ConsoleAddress rereads the output file
 * through Eventually.
 */
#include "testing/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "base/files.h"

namespace fh::testing {

using namespace std::chrono_literals;

AgentProcess::AgentProcess(Options o) : opts(std::move(o)) {
  pid = ::fork();
  if (pid != 0) return;
  // Opened before chdir, so a relative `dir` still resolves against the test's own folder.
  int out = ::open((opts.dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int err = ::open((opts.dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (::chdir(opts.dir.c_str()) != 0) ::_exit(126);
  // putenv keeps the pointer and makes no copy, so `path` and `keys` must stay alive until execv.
  std::string path = "PATH=" + opts.kopiaDir + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
  std::string keys = "FERNHOLLOW_KEY_DIR=" + (opts.dir / "keys").string();
  ::putenv(path.data());
  ::putenv(keys.data());
  ::unsetenv("FERNHOLLOW_PASSPHRASE");
  // Applied last, so an entry here replaces the PATH, key folder or passphrase setting made above.
  for (auto& kv : opts.env) ::putenv(kv.data());
  const char* argv[] = {opts.agent.c_str(), "-config", opts.config.c_str(), nullptr};
  ::execv(opts.agent.c_str(), const_cast<char**>(argv));
  ::_exit(127);
}

AgentProcess::~AgentProcess() {
  if (exited || pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (Wait(20s) == -1000) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

void AgentProcess::Signal(int sig) {
  ::kill(pid, sig);
}

int AgentProcess::Wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The child is polled before the clock is checked, so a zero limit still polls once.
  do {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      exited = true;
      return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < until);
  return -1000;
}

std::string AgentProcess::Stdout() const {
  return ReadFile(opts.dir / "stdout.txt").value_or("");
}
std::string AgentProcess::Stderr() const {
  return ReadFile(opts.dir / "stderr.txt").value_or("");
}

bool AgentProcess::ConsoleAddress(int& port, std::string& token, std::chrono::seconds limit) const {
  static const std::regex line(R"(Fernhollow console: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)");
  return Eventually(
      [&] {
        std::string out = Stdout();
        std::smatch m;
        if (!std::regex_search(out, m, line)) return false;
        port = std::stoi(m[1]);
        token = m[2];
        return true;
      },
      limit);
}

bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // A last try after the deadline catches a condition that came true during the final sleep.
  return cond();
}

}  // namespace fh::testing
