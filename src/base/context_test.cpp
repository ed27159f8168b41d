#include "base/context.h"

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "testing/fake_clock.h"

namespace fh {
namespace {

TEST(Context, CancelReachesChildrenButNeverTheParent) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(grandchild.Err().error().is(kCanceled));
}

TEST(Context, ChildOfADoneContextIsDoneAtOnce) {
  Context root = Context::Background();
  root.Cancel();
  EXPECT_TRUE(root.WithCancel().Done());
}

TEST(Context, DeadlineStopsTheTokenSoCallbacksRun) {
  Context ctx = Context::Background().WithTimeout(20ms);
  std::mutex mu;
  std::condition_variable_any cv;
  bool called = false;
  CancelCallback cb = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    called = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // Only the deadline can end this wait: nothing else cancels the context.
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return called; }));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().error().is(kDeadlineExceeded));
}

// The threads of this process, by the kernel's task ids; empty where /proc is not there. On
// Windows a path under /proc names a folder of the current drive, never the process's threads.
std::set<std::string> processThreads() {
  std::set<std::string> ids;
#ifdef _WIN32
  return ids;
#endif
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ids.insert(e.path().filename().string());
  }
  return ids;
}

// A context dropped (or ended) long before its deadline takes its timer with it: no thread
// waits out the deadline, and none outlives the context.
TEST(Context, DeadlineTimerEndsWithItsContext) {
  if (processThreads().empty()) GTEST_SKIP() << "no /proc/self/task to list this process's threads";
  struct Case {
    const char* name;
    bool cancelFirst;
  };
  static constexpr Case kCases[] = {{"dropped while pending", false}, {"cancelled, then dropped", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto before = processThreads();
    {
      Context ctx = Context::Background().WithTimeout(24h);
      Context copy = ctx;  // copies share the one timer
      EXPECT_NE(processThreads(), before) << "a pending deadline has a timer thread";
      if (c.cancelFirst) ctx.Cancel();
    }
    EXPECT_EQ(processThreads(), before);
  }
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  Context parent = Context::Background().WithTimeout(1h);
  Context child = parent.WithTimeout(2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

TEST(Channel, TrySendNeverBlocksAndDropsWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.TryRecv(), 1);
}

TEST(Channel, ReceiversDrainAfterCloseThenSeeTheEnd) {
  Channel<int> ch(4);
  ASSERT_TRUE(ch.TrySend(1));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(2));
  auto ctx = Context::Background();
  EXPECT_EQ(ch.Recv(ctx), 1);
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
}

TEST(Channel, BlockedSenderIsReleasedByCancel) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto ctx = Context::Background().WithCancel();
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(ctx, 2)); });
  ctx.Cancel();
}

TEST(Channel, RecvUntilEndsWhenTheFakeClockPassesTheLimit) {
  testing::FakeClock clock(Time::FromUnix(1000));
  Channel<int> ch(1);
  std::optional<int> got = 42;
  std::jthread receiver([&] { got = ch.RecvUntil(Context::Background(), clock, clock.Now().Add(10s)); });
  clock.AwaitWaiters(1);
  clock.Advance(5s);
  EXPECT_EQ(clock.Waiters(), 1u) << "woken before its time";
  clock.Advance(5s);
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace fh
