// One agent per state database: an exclusive lock on a file beside the database.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"

namespace fh::agent {

inline constexpr Sentinel kAlreadyRunning{"another Fernhollow agent is already running with this state"};

// Held for as long as the object lives; the operating system also lets go of it when the
// process ends, however it ends.
class InstanceLock {
 public:
  struct Impl;
  explicit InstanceLock(std::unique_ptr<Impl> impl);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  std::unique_ptr<Impl> impl_;
};

// "<stateDB>.lock".
std::filesystem::path lockPathFor(const std::string& stateDB);

// Takes the lock beside `stateDB` (creating its folder owner-only when missing) and writes
// this process's id into the lock file. When another process holds it: kAlreadyRunning with
// "another Fernhollow agent is already running with this state (pid N)".
Result<std::unique_ptr<InstanceLock>> LockState(const std::string& stateDB);

// The sentence for a lock held by the process `pid` (empty when its id could not be read).
std::string alreadyRunningSentence(const std::string& pid);

}  // namespace fh::agent
