/*
 * Checks the non-Windows provider: taking a snapshot fails with a fixed message, and reaping
 * reports zero mounts without logging a line.
 */
#include <gtest/gtest.h>

#include "snapshot/vss/vss.h"

namespace fh::snapshot::vss {
namespace {

TEST(VssPosix, SnapshotFailsSoTheLiveFolderIsUsed) {
  Provider p;
  auto s = p.Snapshot(Context::Background(), {"/home/ann/docs"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "shadow copies are only supported on Windows");
  EXPECT_EQ(ReapStaleMounts([](Level, std::string_view line) { ADD_FAILURE() << line; }), 0);
}

}  // namespace
}  // namespace fh::snapshot::vss
