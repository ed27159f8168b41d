// A fresh machine connected to its server by an enrolment code pasted into the console, then
// backing up to the server's WebDAV storage through the TLS bridge: the real agent, real Kopia,
// the control-plane test peer and rclone.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "ca/ca.h"
#include "control/control.h"
#include "control/testdata/peer.h"
#include "enrolcode/enrolcode.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"

namespace fh {
namespace {

using namespace std::chrono_literals;

// Flattens a tree into one text of "relative path=content" lines, so that two trees can be
// compared as strings. Folders without files leave no trace in it, and a file that cannot be read
// counts as "?".
std::string readTree(const std::filesystem::path& root) {
  std::string out;
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path());
  // The directory iterator gives no fixed order; unsorted, two equal trees could give different
  // texts.
  std::sort(files.begin(), files.end());
  for (auto& f : files) out += std::filesystem::relative(f, root).string() + "=" + ReadFile(f).value_or("?") + "\n";
  return out;
}

// The permission bits alone, without the file type. If stat fails the zeroed struct gives 0, which
// cannot pass for the 0600 the test expects.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ConnectE2E, CodeInTheConsoleThenBackupToTheServersStorage) {
  testing::TempDir dir;
  control::testdata::Peer peer;
  std::string whyNot;
  std::filesystem::create_directories(dir / "webdav");
  auto storage = control::testdata::StartStorage(peer, dir / "webdav", dir / "rclone", whyNot);
  if (!storage) GTEST_SKIP() << "rclone cannot run here: " << whyNot;
  // The port is known once the storage has started, and the peer gets it before the agent is
  // launched.
  peer.SetStoragePort(storage->Port());
  const std::string token = peer.NewToken();
  enrolcode::Code code;
  code.Token = token;
  code.Hosts = {"127.0.0.1"};
  code.Port = peer.Port();
  auto fp = ca::Fingerprint(peer.CACertPEM());
  // The code has room for a shortened fingerprint: the first 16 bytes of the certificate's digest.
  std::copy(fp.digest.begin(), fp.digest.begin() + 16, code.CA.begin());
  const std::string passphrase = "e2e typed passphrase 7731";

  dir.Write("files/notes/report.txt", "figures for the quarter");
  dir.Write("files/deep/a/b/c.bin", std::string(300000, 'z'));
  // The configuration names no sources; the backup is made through the console later. Port 0 lets
  // the system choose a free port, so the real one has to be read from the agent's output.
  dir.Write("agent.json", R"({"repoBaseDir":")" + (dir / "base").string() + R"(","stateDB":")" +
                              (dir / "state" / "state.db").string() +
                              R"(","console":{"addr":"127.0.0.1:0","endpointFile":")" +
                              (dir / "console.json").string() + R"("}})");
  testing::Child agent(
      testing::AgentOptions(FH_AGENT_PATH, FH_KOPIA_DIR, dir.path(), dir / "stdout.txt", dir / "stderr.txt"));
  auto stderrText = [&] { return ReadFile(dir / "stderr.txt").value_or(""); };

  // Set-up mode: no passphrase anywhere.
  std::regex line(R"(Fernhollow console: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)");
  int port = 0;
  std::string consoleToken, first;
  // The pattern ends in a newline, so a half-written line with a shortened token is not taken. The
  // whole line is kept in `first` to be looked for again after set-up.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        std::string out = ReadFile(dir / "stdout.txt").value_or("");
        std::smatch m;
        if (!std::regex_search(out, m, line)) return false;
        port = std::stoi(m[1]);
        consoleToken = m[2];
        first = m[0];
        return true;
      },
      60s))
      << stderrText();
  EXPECT_NE(stderrText().find("this machine is not set up yet"), std::string::npos) << stderrText();
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    testing::Request r{method, target, {{"X-Fernhollow-Token", consoleToken}}, body};
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return testing::Send(port, r);
  };

  // The client id given here is the name the agent must report when it enables the control plane
  // below.
  auto setup = call("POST", "/api/setup",
                    json::Marshal(json::Value{
                        {"code", code.String().value()}, {"passphrase", passphrase}, {"clientId", "desk-e2e"}}));
  ASSERT_EQ(setup.status, 200) << setup.body << stderrText();

  // Normal mode behind the same address and token.
  ASSERT_TRUE(
      testing::Eventually([&] { return stderrText().find("Fernhollow: web console at") != std::string::npos; }, 120s))
      << stderrText();
  EXPECT_NE(stderrText().find("setup complete"), std::string::npos);
  EXPECT_NE(stderrText().find("Fernhollow: control plane enabled (" + peer.BaseURL() + " as desk-e2e)"),
            std::string::npos)
      << stderrText();
  std::string out = ReadFile(dir / "stdout.txt").value_or("");
  // The second search starts one character past the first hit, so it succeeds only if the very
  // same line, port and token included, was printed twice.
  EXPECT_NE(out.find(first, out.find(first) + 1), std::string::npos) << "the console is announced again unchanged";
  ASSERT_EQ(call("GET", "/api/status").status, 200);

  auto base = dir / "base";
  // The code carried 16 bytes of a fingerprint, not the certificate, yet the agent must end up
  // holding the full certificate, byte for byte.
  EXPECT_EQ(ReadFile(base / "server-ca.pem").value_or(""), peer.CACertPEM());
  EXPECT_TRUE(ReadFile(base / "control" / "client-cert.pem").value_or("").starts_with("-----BEGIN CERTIFICATE"));
  EXPECT_EQ(modeOf(base / "control" / "client-key.pem"), 0600u);
  EXPECT_EQ(modeOf(base / "connection.json"), 0600u);

  // A folder saved in the console goes to the server's storage and comes back identical.
  std::string root = (dir / "files").string();
  // The selection comes first: the request that saves the backup carries a schedule and no path,
  // so the folder is the one selected here.
  ASSERT_EQ(call("POST", "/api/selection", json::Marshal(json::Value{{"action", "select"}, {"path", root}})).status,
            200);
  // This schedule is due once a year, at midnight on 1 January, so the run below is the one asked
  // for by hand.
  ASSERT_EQ(call("POST", "/api/sources", R"({"cron":"0 0 1 1 *"})").status, 200);
  auto status = json::Parse(call("GET", "/api/status").body).value();
  ASSERT_EQ(status["sources"].size(), 1u) << status.dump();
  std::string id = status["sources"][0]["id"];
  ASSERT_EQ(call("POST", "/api/run", json::Marshal(json::Value{{"id", id}})).status, 200);
  ASSERT_TRUE(testing::Eventually(
      [&] {
        // FAILED ends the wait too, so a broken backup is reported at once by the check below
        // instead of after three minutes.
        auto s = json::Parse(call("GET", "/api/status").body).value_or(json::Value())["sources"][0];
        return s["hasRun"] == true && (s["state"] == "SUCCEEDED" || s["state"] == "FAILED");
      },
      180s))
      << stderrText();
  auto s = json::Parse(call("GET", "/api/status").body).value()["sources"][0];
  ASSERT_EQ(s["state"], "SUCCEEDED") << s.dump() << stderrText();
  EXPECT_FALSE(std::filesystem::is_empty(dir / "webdav")) << "the repository lives on the server's storage";
  // The report may reach the peer after the console shows the run as ended, so it gets a wait of
  // its own.
  EXPECT_TRUE(testing::Eventually([&] { return !peer.Runs().empty(); }, 30s))
      << "the run is reported to the control plane";

  auto snaps = json::Parse(call("GET", "/api/snapshots?source=" + id).body).value();
  ASSERT_EQ(snaps["snapshots"].size(), 1u) << snaps.dump();
  std::string snap = snaps["snapshots"][0]["id"];
  // An empty selection stands for the whole snapshot, which the comparison of the two trees below
  // relies on. The answer is 202 with a job id, as the restore goes on after the reply.
  auto started = call("POST", "/api/restore",
                      json::Marshal(json::Value{{"snapshotId", snap},
                                                {"target", (dir / "restored").string()},
                                                {"select", json::Value::array()},
                                                {"conflict", "overwrite"}}));
  ASSERT_EQ(started.status, 202) << started.body;
  std::string job = json::Parse(started.body).value()["id"];
  ASSERT_TRUE(testing::Eventually(
      [&] { return json::Parse(call("GET", "/api/restore/status?id=" + job).body).value()["state"] != "running"; },
      120s));
  EXPECT_EQ(json::Parse(call("GET", "/api/restore/status?id=" + job).body).value()["state"], "succeeded");
  EXPECT_EQ(readTree(dir / "restored"), readTree(dir / "files"));

  // The token was spent; neither it nor the passphrase is in any log.
  auto again = control::EnrollFull(Context::Background().WithTimeout(20s), peer.BaseURL(), peer.CACertPEM(), token,
                                   "desk-other");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("invalid or already-used enrollment token"), std::string::npos);
  // One call was the agent's own enrolment and the other the refused one just above, so the agent
  // enrolled exactly once.
  EXPECT_EQ(peer.Count("/api/enroll"), 2u);
  std::string logs = stderrText() + ReadFile(dir / "stdout.txt").value_or("");
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    // Takes files ending in .log wherever they lie, and whatever lies directly in a folder named
    // "logs", whatever its extension.
    if (e.is_regular_file() && (e.path().extension() == ".log" || e.path().parent_path().filename() == "logs"))
      logs += ReadFile(e.path()).value_or("");
  }
  EXPECT_EQ(logs.find(passphrase), std::string::npos);
  EXPECT_EQ(logs.find(token), std::string::npos);
}

}  // namespace
}  // namespace fh
