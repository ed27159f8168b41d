// The fhagent program started by a benchmark, and its memory as Linux reports it.
// Linux only: it reads /proc. Needs FH_AGENT_PATH and FH_KOPIA_DEFAULT.
#pragma once

#include <sys/types.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/engine_common.h"
#include "testing/child.h"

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
// configuration, the benchmark's Kopia first on PATH and its output added to agent.log there.
// The started testing::Child stops it (SIGTERM, then SIGKILL) when it goes.
inline testing::ChildOptions AgentStart(const std::filesystem::path& dir, const std::string& passphrase) {
  const auto log = dir / "agent.log";
  auto o =
      testing::AgentOptions(FH_AGENT_PATH, std::filesystem::path(kopiaPath()).parent_path().string(), dir, log, log);
  o.append = true;
  o.env.push_back("FERNHOLLOW_PASSPHRASE=" + passphrase);
  return o;
}

// Whether a started program still runs.
inline bool Alive(testing::Child& agent) {
  return agent.Wait(std::chrono::milliseconds(0)) == testing::Child::kStillRunning;
}

}  // namespace fh::bench
