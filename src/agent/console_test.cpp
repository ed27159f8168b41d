#include "agent/console.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace fh::agent {
namespace {

TEST(ConsoleSourceIdentity, IdAndDisplayName) {
  EXPECT_TRUE(std::regex_match(consoleSourceID("D:\\Data"), std::regex("console:[0-9a-f]{16}")));
  EXPECT_EQ(consoleSourceID("D:\\Data"), consoleSourceID("D:\\Data"));
  EXPECT_NE(consoleSourceID("D:\\Data"), consoleSourceID("d:\\data")) << "no case folding";
  EXPECT_NE(consoleSourceID("D:\\Data"), consoleSourceID("D:/Data")) << "no separator normalising";
  struct Case {
    const char* root;
    const char* name;
  };
  const Case cases[] = {{"C:\\", "C:"},
                        {"D:\\Work\\Docs\\", "Docs"},
                        {"/home/a/Pictures/", "Pictures"},
                        {"/", "/"},
                        {"\\\\", "\\\\"},
                        {"plain", "plain"},
                        {"a/b\\c", "c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(displayName(c.root), c.name);
  }
  EXPECT_EQ(cleanPatterns({" tmp ", "tmp", "", "  ", "*.bak"}), (std::vector<std::string>{"tmp", "*.bak"}));
}

struct SavedSources : ::testing::Test {
  testing::TempDir dir;
  Config cfg;
  Context ctx = Context::Background();
  void SetUp() override {
    cfg.RepoBaseDir = PathToUtf8(dir / "base");
    cfg.StateDB = PathToUtf8(dir / "state.db");
  }
  std::vector<SourceConfig> saved() { return loadConsoleSources(cfg).value_or(std::vector<SourceConfig>{}); }
};

TEST_F(SavedSources, SavingAFolderAgainUpdatesItInPlace) {
  ConsoleSources s(cfg, nullptr);
  core::Schedule daily{"0 2 * * *", false, 0};
  core::Schedule hourly{"0 * * * *", true, 30};
  ASSERT_TRUE(s.Save(ctx, {{"D:\\Data", {}}, {"E:\\Other", {}}}, daily, kDefaultConsoleRetention));
  ASSERT_TRUE(s.Save(ctx, {{"D:\\Data", {"/tmp"}}}, hourly, kDefaultConsoleRetention));
  auto list = saved();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Paths, std::vector<std::string>{"D:\\Data"}) << "at the position of the first save";
  EXPECT_EQ(list[0].Schedule, hourly);
  EXPECT_EQ(list[0].Exclude, std::vector<std::string>{"/tmp"});
  EXPECT_EQ(list[0].Name, "Data");

  auto missing = s.Delete(ctx, "console:0000000000000000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "backup \"console:0000000000000000\" not found");
  EXPECT_EQ(saved(), list) << "a failed delete changes nothing";

  auto updated = s.Update(ctx, list[1].ID, daily, core::RetentionPolicy{}, std::nullopt);
  ASSERT_TRUE(updated);
  EXPECT_EQ(saved()[1].Retention, core::RetentionPolicy{});
  ASSERT_TRUE(s.Update(ctx, list[0].ID, daily, core::RetentionPolicy{}, std::vector<std::string>{}));
  EXPECT_TRUE(saved()[0].Exclude.empty()) << "an empty list clears the exclusions";
  ASSERT_TRUE(s.Delete(ctx, list[0].ID));
  EXPECT_EQ(saved().size(), 1u);
}

TEST_F(SavedSources, SetUpModeSavingReplacesTheList) {
  ConsoleSources s(cfg, nullptr);
  core::Schedule sched{"0 2 * * *", false, 0};
  ASSERT_TRUE(s.SaveOffline({{"/a", {}}, {"/b", {}}}, sched, {}));
  ASSERT_TRUE(s.SaveOffline({{"/c", {}}}, sched, {}));
  auto list = saved();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Paths, std::vector<std::string>{"/c"});
}

TEST_F(SavedSources, ConcurrentSavesKeepEveryFolder) {
  ConsoleSources s(cfg, nullptr);
  core::Schedule sched{"0 2 * * *", false, 0};
  std::vector<std::jthread> savers;
  for (int i = 0; i < 50; ++i) {
    savers.emplace_back([&, i] {
      EXPECT_TRUE(s.Save(ctx, {{"/data/folder" + std::to_string(i), {}}}, sched, kDefaultConsoleRetention));
    });
  }
  savers.clear();
  EXPECT_EQ(saved().size(), 50u);
}

}  // namespace
}  // namespace fh::agent
