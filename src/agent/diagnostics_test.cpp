#include "agent/diagnostics.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/console_backend_fixture.h"
#include "base/files.h"
#include "testing/unzip.h"

namespace fh::agent {
namespace {

namespace fakes = orchestrator::fakes;

TEST_F(ConsoleBackendTest, DiagnosticsCarryEverySourceHistoryAndKopiasLogsWithoutSecrets) {
  session->Script(engine::fake::Session::Success("snap-1"));
  auto src = store->GetSource(ctx, "zeta");
  ASSERT_TRUE(src);
  ASSERT_EQ(orch->RunBackup(ctx, core::RunTrigger::kManual, *src).Run.State, core::RunState::kSucceeded);
  auto kopiaLog = dir / "base" / "logs" / "cli-logs" / "kopia-20240510-165800-1-snapshot-create.log";
  std::filesystem::create_directories(kopiaLog.parent_path());
  ASSERT_TRUE(WriteFile(kopiaLog, "GET https://pc-01:webdav-secret-42@backup.lan/ 200\n", FileMode::kReadable));

  struct Sink final : Writer {
    Result<size_t> Write(std::string_view b) override {
      buf.append(b);
      return b.size();
    }
    std::string buf;
  } out;
  ASSERT_TRUE(diagnosticsFunc(agent.get(), agent->config())(out));
  auto entries = testing::UnzipByName(out.buf);
  auto backups = json::Value::parse(entries["backups.json"]);
  ASSERT_EQ(backups.size(), 4u) << entries["backups.json"];
  EXPECT_EQ(backups[0]["id"], "zeta");
  EXPECT_EQ(backups[0]["state"], "SUCCEEDED");
  auto history = json::Value::parse(entries["history.json"]);
  EXPECT_EQ(history["File zeta [zeta]"].size(), 1u);
  EXPECT_EQ(history["Server policy [policy-1]"].size(), 0u);
  std::string tail = entries["kopia-logs/cli-logs/kopia-20240510-165800-1-snapshot-create.log"];
  EXPECT_EQ(tail, "GET https://pc-01:[redacted]@backup.lan/ 200\n");
  EXPECT_EQ(entries["config.json"].find("webdav-secret-42"), std::string::npos);
}

}  // namespace
}  // namespace fh::agent
