#include "agent/instance.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "testing/temp_dir.h"

namespace fh::agent {
namespace {

TEST(InstanceLock, SecondHolderIsRefusedWithTheFirstOnesPidUntilItLetsGo) {
  testing::TempDir dir;
  std::string db = PathToUtf8(dir / "state" / "state.db");  // the folder does not exist yet
  auto first = LockState(db);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(lockPathFor(db), dir / "state" / "state.db.lock");

  auto second = LockState(db);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(kAlreadyRunning));
  auto pid = ReadFile(lockPathFor(db));
  ASSERT_TRUE(pid);
  long long n = 0;
  ASSERT_TRUE(ParseInt(TrimSpace(*pid), n)) << *pid;
  EXPECT_EQ(second.error().message(),
            "another Fernhollow agent is already running with this state (pid " + std::to_string(n) + ")");

  auto other = LockState(PathToUtf8(dir / "other.db"));
  EXPECT_TRUE(other) << "another state database is another agent's";

  first->reset();
  auto again = LockState(db);
  EXPECT_TRUE(again) << again.error().message();
}

}  // namespace
}  // namespace fh::agent
