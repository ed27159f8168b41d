// Threads with one owner: started by Go, joined by Join or by the owner's destruction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace fh {

// Runs each function given to Go on a thread of its own. Join waits until every function
// started so far has returned; destruction joins too, so whatever the functions use may be
// destroyed right after. Threads whose function returned are joined as new ones start, so a
// long-lived group does not collect them. Thread-safe; Join and destruction must not happen on
// one of the group's own threads.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { Join(); }

  void Go(std::function<void()> fn);
  void Join();

 private:
  void reap();

  std::mutex joinMu_;  // held through a whole Join
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::jthread> threads_;
  std::vector<uint64_t> ended_;  // keys of threads_ whose function has returned
};

}  // namespace fh
