// The fhagent program started by a benchmark, and its memory as Linux reports it.
// Linux only: it reads /proc and starts the agent with fork/exec. Needs FH_AGENT_PATH and
// FH_KOPIA_DEFAULT.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/engine_common.h"

namespace fh::bench {

struct Memory {
  long rssKiB = 0;
  long hwmKiB = 0;
};

// VmRSS and VmHWM of one process; zero once it is gone.
inline Memory memoryOf(pid_t pid) {
  Memory m;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.hwmKiB = std::atol(line.c_str() + 6);
  }
  return m;
}

// The fhagent program with its own folder as working directory, "agent.json" in it as its
// configuration and its output in agent.log there. Stopped (SIGTERM, then SIGKILL) when the
// owner goes.
class AgentProcess {
 public:
  AgentProcess(const std::filesystem::path& dir, const std::string& passphrase) {
    std::string log = (dir / "agent.log").string();
    std::string path = "PATH=" + std::filesystem::path(kopiaPath()).parent_path().string() + ":" +
                       (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    std::string keys = "FERNHOLLOW_KEY_DIR=" + (dir / "keys").string();
    std::string pass = "FERNHOLLOW_PASSPHRASE=" + passphrase;
    std::fflush(stdout);  // or the child writes out this process's pending lines again
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* out = std::freopen(log.c_str(), "a", stdout);
      if (out) ::dup2(::fileno(stdout), 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::putenv(path.data());
      ::putenv(keys.data());
      ::putenv(pass.data());
      const char* argv[] = {FH_AGENT_PATH, "-config", "agent.json", nullptr};
      ::execv(FH_AGENT_PATH, const_cast<char**>(argv));
      ::_exit(127);
    }
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess() { Stop(); }
  pid_t pid() const { return pid_; }
  bool Alive() {
    if (exited_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  void Stop() {
    using namespace std::chrono_literals;
    if (exited_ || pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 1000 && Alive(); ++i) std::this_thread::sleep_for(10ms);
    if (Alive()) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    exited_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace fh::bench
