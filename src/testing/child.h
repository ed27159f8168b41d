// Programs started by tests and benchmarks (the real agent, the tray, fhctl, rclone): their own
// folder, environment and output files, stopped with a signal and waited for with a limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fh::testing {

struct ChildOptions {
  std::vector<std::string> argv;   // argv[0]: the program's path, or a bare name looked up on the PATH it gets
  std::filesystem::path dir;       // working folder; empty: the test's own
  std::filesystem::path out;       // standard output goes here (created or emptied); empty: the test's
  std::filesystem::path err;       // standard error likewise; it may be the same file as `out`
  bool append = false;             // add to the files instead of emptying them
  bool inheritEnv = true;          // false: the program sees only `env`
  std::vector<std::string> unset;  // names removed from the test's environment
  std::vector<std::string> env;    // "NAME=value" set on top, in order
};

// The environment the end-to-end tests start the agent in: Kopia from `kopiaDir` first on PATH, the
// key folder below `dir`, and no passphrase unless the test sets one (add "FERNHOLLOW_PASSPHRASE=…"
// to `env` after this).
ChildOptions AgentOptions(const std::string& agentPath, const std::string& kopiaDir, const std::filesystem::path& dir,
                          const std::filesystem::path& out, const std::filesystem::path& err);

// Where the agent's local console listens, as its "Fernhollow console: " line gives it.
struct Console {
  int port = 0;
  std::string token;
};
// The console line in what the agent wrote so far; nullopt until the whole line is there.
std::optional<Console> ConsoleIn(const std::string& output);

// One started program. Destroying it stops a program still running as Stop does, and kills it
// (SIGKILL) when it has not ended 10 s later. Not thread-safe.
class Child {
 public:
  // The status Wait reports for a program still running at the limit.
  static constexpr int kStillRunning = -1000;
  // The status of a program that could not be started (not found, not executable), as a shell gives.
  static constexpr int kNotStarted = 127;

  // Returns once the program runs or has failed to start (see Started).
  explicit Child(const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // False when the program could not be run; StartError says why, and Wait reports kNotStarted.
  bool Started() const { return startError_.empty(); }
  const std::string& StartError() const { return startError_; }
  bool Exited() const { return exited_; }
  void Signal(int sig) const;
  // The exit status, or -signal for a program ended by one; kStillRunning after `limit`.
  int Wait(std::chrono::milliseconds limit);
  // SIGTERM, as a service manager stops a program, then Wait.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SIGKILL, then waits for the program's end (which SIGKILL cannot delay).
  void Kill();
  // What the program wrote to its output and error files so far.
  std::string Out() const;
  std::string Err() const;

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string startError_;
};

}  // namespace fh::testing
