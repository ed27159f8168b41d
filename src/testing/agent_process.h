// The real fhagent program run by end-to-end tests: in its test folder, with Kopia on PATH, its
// output in files there, and stopped when the test is done.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fh::testing {

class AgentProcess {
 public:
  struct Options {
    std::filesystem::path dir;     // working folder; stdout.txt and stderr.txt are written here
    std::string agent;             // the fhagent program
    std::string kopiaDir;          // put first on PATH
    std::vector<std::string> env;  // "NAME=value" added to the environment
    std::string config = "agent.json";
  };
  // Starts the agent at once. FERNHOLLOW_PASSPHRASE is removed unless `env` sets it, and the
  // key folder is "keys" in the test folder.
  explicit AgentProcess(Options o);
  // Terminates the agent (SIGTERM, then SIGKILL after 20 s) unless it has exited.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  void Signal(int sig);
  // The exit code (a negative signal number when killed); -1000 when still running after `limit`.
  int Wait(std::chrono::milliseconds limit);
  std::string Stdout() const;
  std::string Stderr() const;
  // The console's port and token from the "Fernhollow console: " line, waiting up to `limit`;
  // false when no such line came.
  bool ConsoleAddress(int& port, std::string& token, std::chrono::seconds limit) const;

 private:
  Options opts;
  int pid = -1;
  bool exited = false;
};

// Polls `cond` every 50 ms until it holds or `limit` passes; the last answer.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit);

}  // namespace fh::testing
