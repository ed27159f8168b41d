#include "testing/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "base/files.h"

extern char** environ;

namespace fh::testing {
namespace {

// The test's environment with the changes of `o`, as execve takes it.
std::vector<std::string> childEnvironment(const ChildOptions& o) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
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

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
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

Child::Child(const ChildOptions& o) : out_(o.out), err_(o.err) {
  // Everything the child needs is made before the fork: between fork and exec only system calls run.
  std::vector<std::string> args = o.argv;
  std::vector<std::string> env = childEnvironment(o);
  auto argv = pointers(args);
  auto envp = pointers(env);
  const std::string dir = o.dir.string(), out = o.out.string(), err = o.err.string();
  const int flags = O_WRONLY | O_CREAT | (o.append ? O_APPEND : O_TRUNC);
  const bool shared = !out.empty() && out == err;
  pid_ = ::fork();
  if (pid_ != 0) return;
  int fo = out.empty() ? -1 : ::open(out.c_str(), flags, 0644);
  int fe = shared ? fo : (err.empty() ? -1 : ::open(err.c_str(), flags, 0644));
  if (fo >= 0) ::dup2(fo, 1);
  if (fe >= 0) ::dup2(fe, 2);
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

Child::~Child() {
  if (pid_ <= 0 || exited_) return;
  if (Stop(std::chrono::seconds(10)) != kStillRunning) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void Child::Signal(int sig) const {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

int Child::Wait(std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (exited_) return status_;
    int st = 0;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      continue;
    }
    if (std::chrono::steady_clock::now() >= until) return kStillRunning;
    std::this_thread::sleep_for(10ms);
  }
}

int Child::Stop(std::chrono::milliseconds limit) {
  Signal(SIGTERM);
  return Wait(limit);
}

std::string Child::Out() const {
  return out_.empty() ? "" : ReadFile(out_).value_or("");
}
std::string Child::Err() const {
  return err_.empty() ? "" : ReadFile(err_).value_or("");
}

}  // namespace fh::testing
