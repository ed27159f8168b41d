/*
 * Checks two decisions: which path the console endpoint file gets for a given Config, and whether
 * a failed shadow copy falls back to live files with or without a log notice.
 */
#include "agent/run.h"

#include <memory>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/logger.h"
#include "consoleendpoint/consoleendpoint.h"
#include "snapshot/live/live.h"
#include "testing/capture.h"
#include "testing/temp_dir.h"

namespace fh::agent {
namespace {

using LogLines = testing::CaptureWriter;

TEST(EndpointFile, TheAgentPublishesWhereTheTrayLooks) {
  Config cfg;
  cfg.Console = ConsoleConfig{"127.0.0.1:0", ""};
  EXPECT_EQ(endpointFileFor(cfg), consoleendpoint::DefaultPath());
  // A Config with no Console section at all must give the same path as one that has a console
  // address but no endpoint file.
  EXPECT_EQ(endpointFileFor(Config{}), consoleendpoint::DefaultPath());
  cfg.Console->EndpointFile = "/srv/elsewhere/console.json";
  EXPECT_EQ(endpointFileFor(cfg), "/srv/elsewhere/console.json") << "a configured file wins";
}

// A shadow-copy provider that is or is not there and always fails.
class NoShadowCopies final : public snapshot::Provider {
 public:
  explicit NoShadowCopies(bool available) : available_(available) {}
  bool Available(const Context&) override { return available_; }
  Result<std::unique_ptr<snapshot::Snapshot>> Snapshot(const Context&, const std::vector<std::string>&) override {
    // The expected notice below repeats this text in parentheses, so the two strings must change
    // together.
    return Error("no shadow copy today");
  }

 private:
  bool available_;
};

TEST(VssWithFallback, LiveFilesNoticeOnlyWhereShadowCopiesExist) {
  struct Case {
    const char* name;
    bool available;
    std::string wantLog;
  };
  const Case kCases[] = {
      {"platform without shadow copies: silent", false, ""},
      {"shadow copy failed: one notice", true,
       "Fernhollow: VSS snapshot unavailable (no shadow copy today); backing up live files\n"},
  };
  testing::TempDir dir;
  dir.Write("data/a.txt", "a");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<LogLines>();
    // The logger is shared by the whole process. Output and flags are put back before the first
    // assertion, because a failing ASSERT_TRUE leaves the test at once and would leave the capture
    // writer installed.
    auto saved = StdLogger().Output();
    int flags = StdLogger().Flags();
    StdLogger().SetOutput(log);
    // The captured text is compared whole, so the line must carry nothing besides the notice
    // itself.
    StdLogger().SetFlags(0);
    vssWithFallback p(std::make_shared<NoShadowCopies>(c.available), std::make_shared<snapshot::live::Provider>());
    auto snap = p.Snapshot(Context::Background(), {PathToUtf8(dir / "data")});
    StdLogger().SetOutput(saved);
    StdLogger().SetFlags(flags);
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ((*snap)->Root(), PathToUtf8(dir / "data")) << "the live folder";
    EXPECT_EQ(log->Text(), c.wantLog);
  }
}

}  // namespace
}  // namespace fh::agent
