/*
 * Holds the session's instance slot in the test itself, then checks that Run still succeeds and
 * writes just the one line about a running tray.
 */
#include "tray/ui.h"

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"
#include "tray/session.h"

namespace fh::tray {
namespace {

TEST(TrayRun, SecondInstanceLeavesAtOnceWithoutError) {
  testing::TempDir dir;
  // putenv keeps a pointer to this buffer instead of copying it, so the string is static and
  // outlives the test.
  static std::string runtime = "XDG_RUNTIME_DIR=" + PathToUtf8(dir.path());
  ::putenv(runtime.data());
  auto first = SingleInstance::acquire(kInstanceName);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->held());

  std::mutex mu;
  std::vector<std::string> logged;
  auto r = tray::Run(
      PathToUtf8(dir / "console.json"),
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        logged.emplace_back(line);
      },
      nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(logged, std::vector<std::string>{"Fernhollow tray: already running in this session"});
}

}  // namespace
}  // namespace fh::tray
