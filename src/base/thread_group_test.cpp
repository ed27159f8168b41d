#include "base/thread_group.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fh {
namespace {

// Join and destruction return only after every function has returned, including those started
// after earlier ones had ended (and were joined by the next Go).
TEST(ThreadGroup, JoinAndDestructionWaitForEveryFunction) {
  struct Case {
    const char* name;
    bool join;  // else the group goes out of scope
  };
  static constexpr Case kCases[] = {{"join", true}, {"destruction", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::string> ended;
    auto finish = [&](std::string name) {
      std::lock_guard lock(mu);
      ended.push_back(std::move(name));
      cv.notify_all();
    };
    auto group = std::make_unique<ThreadGroup>();
    {
      group->Go([&] { finish("quick"); });
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !ended.empty(); });
      }
      for (const char* name : {"held 1", "held 2"}) {
        group->Go([&, name] {
          {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return go; });
          }
          finish(name);
        });
      }
      {
        std::lock_guard lock(mu);
        go = true;
      }
      cv.notify_all();
    }
    if (c.join) {
      group->Join();
    } else {
      group.reset();
    }
    // No lock: every function has returned, or this read races with them.
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::string>{"held 1", "held 2", "quick"}));
  }
}

}  // namespace
}  // namespace fh
