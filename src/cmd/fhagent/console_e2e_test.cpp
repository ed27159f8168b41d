// The console in front of a running agent that backs up with Kopia: choosing a folder, saving
// it as a backup, running it with live progress, its history and snapshots, browsing,
// searching, restoring (and cancelling a restore) and the diagnostics zip.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "testing/temp_dir.h"
#include "testing/http_client.h"

namespace fh {
namespace {

using namespace std::chrono_literals;
namespace http = testing;

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class ConsoleAgent : public ::testing::Test {
 protected:
  testing::TempDir dir;
  pid_t pid = -1;
  int port = 0;
  std::string token;
  const std::string passphrase = "console e2e passphrase 42";

  void SetUp() override {
    std::mt19937_64 rng(7);
    std::string buf(1 << 20, '\0');
    for (int i = 0; i < 300; ++i) {
      for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
        uint64_t v = rng();
        std::memcpy(&buf[k], &v, 8);
      }
      dir.Write("files/bulk/f" + std::to_string(i) + ".bin", buf);
    }
    dir.Write("files/notes/quarterly report.txt", "figures for the quarter");
    dir.Write("files/notes/-dash.txt", "leading dash");
    dir.Write("agent.json", R"({"repoBaseDir":")" + (dir / "repo").string() + R"(","stateDB":")" +
                                (dir / "state" / "state.db").string() +
                                R"(","console":{"addr":"127.0.0.1:0","endpointFile":")" +
                                (dir / "console.json").string() + R"("}})");
    pid = ::fork();
    if (pid == 0) {
      int o = ::open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::chdir(dir.path().c_str());
      std::string path = "PATH=" FH_KOPIA_DIR ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
      std::string keys = "FERNHOLLOW_KEY_DIR=" + (dir / "keys").string();
      std::string pass = "FERNHOLLOW_PASSPHRASE=" + passphrase;
      ::putenv(path.data());
      ::putenv(keys.data());
      ::putenv(pass.data());
      const char* argv[] = {FH_AGENT_PATH, "-config", "agent.json", nullptr};
      ::execv(FH_AGENT_PATH, const_cast<char**>(argv));
      ::_exit(127);
    }
    std::smatch m;
    std::regex line(R"(Fernhollow console: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)");
    ASSERT_TRUE(eventually(
        [&] {
          std::string out = ReadFile(dir / "stdout.txt").value_or("");
          if (!std::regex_search(out, m, line)) return false;
          port = std::stoi(m[1]);
          token = m[2];
          return true;
        },
        60s))
        << ReadFile(dir / "stderr.txt").value_or("");
  }

  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  http::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                      bool withToken = true) {
    http::Request r{method, target, {}, body};
    if (withToken) r.headers.emplace_back("X-Fernhollow-Token", token);
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return http::Send(port, r);
  }
  json::Value get(const std::string& target) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::Parse(r.body).value_or(json::Value());
  }
};

TEST_F(ConsoleAgent, SavedFolderIsBackedUpBrowsedSearchedAndRestored) {
  EXPECT_EQ(call("GET", "/api/status", "", false).status, 401);
  EXPECT_EQ(ReadFile(dir / "console.json").value_or("").find(token) != std::string::npos, true)
      << "the endpoint file names the console for the tray";

  std::string root = (dir / "files").string();
  ASSERT_EQ(call("POST", "/api/selection", json::Marshal(json::Value{{"action", "select"}, {"path", root}})).status,
            200);
  auto saved = call("POST", "/api/sources", R"({"cron":"0 0 1 1 *"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto status = get("/api/status");
  ASSERT_EQ(status["sources"].size(), 1u) << status.dump();
  std::string id = status["sources"][0]["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("console:[0-9a-f]{16}"))) << id;
  EXPECT_EQ(status["sources"][0]["root"], root);

  auto run = call("POST", "/api/run", json::Marshal(json::Value{{"id", id}}));
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_NE(run.body.find(R"("outcome":"queued")"), std::string::npos) << run.body;
  bool sawProgress = false;
  ASSERT_TRUE(eventually(
      [&] {
        auto s = get("/api/status")["sources"][0];
        if (s.contains("progress")) sawProgress = true;
        return s["hasRun"] == true && s["state"] == "SUCCEEDED";
      },
      120s))
      << ReadFile(dir / "stderr.txt").value_or("");
  EXPECT_TRUE(sawProgress) << "live progress is visible while the backup runs";

  auto runs = get("/api/runs?source=" + id);
  ASSERT_GE(runs["runs"].size(), 1u);
  EXPECT_EQ(runs["runs"][0]["trigger"], "manual");
  auto snaps = get("/api/snapshots?source=" + id);
  ASSERT_EQ(snaps["snapshots"].size(), 1u) << snaps.dump();
  std::string snap = snaps["snapshots"][0]["id"];

  auto top = get("/api/browse?snapshot=" + snap + "&path=");
  std::vector<std::string> names;
  for (auto& e : top["entries"]) names.push_back(e["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "notes"), names.end()) << top.dump();
  auto notes = get("/api/browse?snapshot=" + snap + "&path=notes");
  names.clear();
  for (auto& e : notes["entries"]) names.push_back(e["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "quarterly report.txt"), names.end()) << notes.dump();
  EXPECT_NE(std::find(names.begin(), names.end(), "-dash.txt"), names.end()) << notes.dump();

  auto found = get("/api/search?snapshot=" + snap + "&q=quarterly&limit=10");
  ASSERT_EQ(found["entries"].size(), 1u) << found.dump();
  EXPECT_EQ(found["entries"][0]["path"], "notes/quarterly report.txt");

  // A restore of one file, watched to its end.
  std::string target = (dir / "restored").string();
  auto started = call("POST", "/api/restore",
                      json::Marshal(json::Value{{"snapshotId", snap},
                                                {"target", target},
                                                {"select", json::Value::array({"notes/quarterly report.txt"})},
                                                {"conflict", "skip"}}));
  ASSERT_EQ(started.status, 202) << started.body;
  std::string job = json::Parse(started.body).value()["id"];
  ASSERT_TRUE(eventually([&] { return get("/api/restore/status?id=" + job)["state"] != "running"; }, 60s));
  EXPECT_EQ(get("/api/restore/status?id=" + job)["state"], "succeeded");
  auto restored = ReadFile(dir / "restored" / "notes" / "quarterly report.txt");
  if (!restored) restored = ReadFile(dir / "restored" / "quarterly report.txt");
  EXPECT_EQ(restored.value_or("<missing>"), "figures for the quarter");

  // A restore of everything, cancelled while it runs.
  auto big = call("POST", "/api/restore",
                  json::Marshal(json::Value{{"snapshotId", snap},
                                            {"target", (dir / "everything").string()},
                                            {"select", json::Value::array()},
                                            {"conflict", "overwrite"}}));
  ASSERT_EQ(big.status, 202) << big.body;
  std::string bigJob = json::Parse(big.body).value()["id"];
  auto cancel = call("POST", "/api/restore/cancel?id=" + bigJob);
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  ASSERT_TRUE(eventually([&] { return get("/api/restore/status?id=" + bigJob)["state"] != "running"; }, 60s));
  EXPECT_EQ(get("/api/restore/status?id=" + bigJob)["state"], "cancelled");

  // The diagnostics zip: the expected entries, and neither the passphrase nor the token.
  auto zip = call("GET", "/api/diagnostics");
  ASSERT_EQ(zip.status, 200);
  EXPECT_TRUE(zip.body.starts_with("PK"));
  for (const char* entry : {"about.json", "config.json", "engine.txt", "backups.json", "history.json", "agent.log"}) {
    EXPECT_NE(zip.body.find(entry), std::string::npos) << entry;
  }
  // Entries are deflated: look inside with unzip.
  ASSERT_TRUE(WriteFile(dir / "diag.zip", zip.body, FileMode::kReadable));
  std::string all;
  if (FILE* p = ::popen(("unzip -p " + (dir / "diag.zip").string()).c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
  }
  EXPECT_NE(all.find("\"role\": \"client\""), std::string::npos) << all.substr(0, 500);
  EXPECT_NE(all.find("Fernhollow agent"), std::string::npos) << "the log tail is in the bundle";
  EXPECT_EQ(all.find(passphrase), std::string::npos);
  EXPECT_EQ(all.find(token), std::string::npos);
}

}  // namespace
}  // namespace fh
