// An enrolled machine steered by its server: the real agent takes its sources from the
// control-plane test peer's policy, backs up to the server's storage (rclone) with real Kopia,
// reports each run in the agreed form, follows a changed policy at its next refresh, and shows
// the update notice the server's versions call for.
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "control/testdata/peer.h"
#include "state/sqlite/store.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"

namespace fh {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Builds a policy document with exactly one source, so putting a new one under the same policy
// name swaps the whole source list. Only the cron differs in kind between the two uses: a yearly
// one that stays quiet during the test, and a minutely one that fires within it.
std::string policyWith(const std::string& id, const std::string& name, const std::string& path,
                       const std::string& cron) {
  return json::Marshal(json::Value{
      {"sources", json::Value::array({json::Value{{"id", id},
                                                  {"name", name},
                                                  {"paths", json::Value::array({path})},
                                                  {"schedule", {{"cron", cron}, {"catchup", false}, {"jitterSec", 0}}},
                                                  {"retention", {{"daily", 7}}}}})}});
}

// `v` with its last dot-separated number one higher: "0.4.14" gives "0.4.15".
std::string nextVersion(const std::string& v, int by) {
  // Splits at the last dot and adds `by` to the number behind it: "0.4.14" with 2 keeps "0.4." and
  // gives "0.4.16". Without a dot, npos + 1 wraps to 0 and the whole string is taken as the
  // number. A last part that does not start with a number makes stoi throw.
  auto dot = v.rfind('.');
  return v.substr(0, dot + 1) + std::to_string(std::stoi(v.substr(dot + 1)) + by);
}

// Run summaries the peer accepted for a source name, decoded.
std::vector<json::Value> reportsFor(const control::testdata::Peer& peer, const std::string& name) {
  std::vector<json::Value> out;
  for (const std::string& body : peer.Runs()) {
    // A body that does not parse is passed over, so callers see it only as a missing report. The
    // order of peer.Runs() is kept.
    auto v = json::Parse(body);
    if (v && (*v)["sourceName"] == name) out.push_back(*v);
  }
  return out;
}

TEST(PolicyE2E, SourcesFromTheServersPolicyReportedRunsAndUpdateNotices) {
  // Locals are destroyed in reverse order, so the agent declared further down goes before the
  // storage, the peer and this folder, which it uses while it runs.
  testing::TempDir dir;
  control::testdata::Peer peer;
  std::string whyNot;
  std::filesystem::create_directories(dir / "webdav");
  auto storage = control::testdata::StartStorage(peer, dir / "webdav", dir / "rclone", whyNot);
  if (!storage) GTEST_SKIP() << "rclone cannot run here: " << whyNot;

  // Enrolled already: the certificate the server issued is in place.
  auto id = peer.Identity("desk-policy", "agent");
  dir.Write("base/control/client-cert.pem", id.certPEM);
  dir.Write("base/control/client-key.pem", id.keyPEM);
  ::chmod((dir / "base" / "control" / "client-key.pem").c_str(), 0600);
  dir.Write("ca.pem", peer.CACertPEM());
  // These two files are the whole of the first policy's path, which is why the report must say
  // filesNew 2. The picture lies outside it and is kept for the changed policy.
  dir.Write("files/docs/report.txt", "figures for the quarter");
  dir.Write("files/docs/deep/notes.md", std::string(200000, 'n'));
  dir.Write("files/pics/cat.jpg", std::string(50000, 'c'));
  const std::string docs = (dir / "files" / "docs").string();
  const std::string pics = (dir / "files" / "pics").string();
  // Midnight on 1 January: the schedule itself will not bring the first backup while the test
  // runs, barring that very minute. Policy and assignment are made before the agent starts, so its
  // first fetch can find them.
  peer.PutPolicy("office", policyWith("pol-docs", "Documents", docs, "0 0 1 1 *"));
  peer.AssignPolicy("desk-policy", "office");

  const std::string ca = (dir / "ca.pem").string();
  // The file's source has a minutely cron, so if it were wrongly used it would soon leave traces.
  // The refresh of 2s keeps the later waits for new versions and a new policy short.
  dir.Write("agent.json",
            json::Marshal(json::Value{
                {"repoBaseDir", (dir / "base").string()},
                {"stateDB", (dir / "state" / "state.db").string()},
                {"server", {{"url", "https://127.0.0.1:" + std::to_string(storage->Port())}, {"caCertFile", ca}}},
                {"control", {{"url", peer.BaseURL()}, {"caCertFile", ca}, {"clientId", "desk-policy"}}},
                // The file's own source is replaced by the server's policy.
                {"sources", json::Value::array({json::Value{{"id", "file-only"},
                                                            {"name", "From the file"},
                                                            {"paths", json::Value::array({pics})},
                                                            {"schedule", {{"cron", "* * * * *"}}},
                                                            {"retention", {{"daily", 7}}}}})},
                {"console", {{"addr", "127.0.0.1:0"}, {"endpointFile", (dir / "console.json").string()}}},
                {"policyRefresh", "2s"}}));
  auto options = testing::AgentOptions(FH_AGENT_PATH, FH_KOPIA_DIR, dir.path(), dir / "stdout.txt", dir / "stderr.txt");
  options.env.push_back("FERNHOLLOW_PASSPHRASE=policy e2e 4411");
  testing::Child agent(options);
  std::optional<testing::Console> console;
  // The console is configured with port 0, so the real port is known only from the agent's output.
  // This must be an ASSERT: the lines below dereference the optional.
  ASSERT_TRUE(Eventually([&] { return (console = testing::ConsoleIn(agent.Out())).has_value(); }, 120s)) << agent.Err();
  const int port = console->port;
  const std::string token = console->token;
  // Asks afresh on each call, so it can be polled. An answer that is not JSON becomes an empty
  // object, which reads as "no update yet" and lets the polling go on.
  auto about = [&] {
    auto r = testing::Send(port, {"GET", "/api/about", {{"X-Fernhollow-Token", token}}, ""});
    return json::Parse(r.body).value_or(json::Value::object());
  };

  // The policy's source never ran: the catch-up at start backs it up and reports the run.
  ASSERT_TRUE(Eventually([&] { return !reportsFor(peer, "Documents").empty(); }, 240s)) << agent.Err();
  // The streamed text is evaluated only when the check fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(peer.RejectedRuns().empty()) << peer.RejectedRuns().front();
  json::Value rep = reportsFor(peer, "Documents").front();
  ASSERT_EQ(rep["state"], "SUCCEEDED") << rep.dump() << agent.Err();
  EXPECT_EQ(rep["errorClass"], "");
  EXPECT_EQ(rep["filesNew"], 2);
  EXPECT_GT(rep["bytesUploaded"].get<int64_t>(), 0);
  EXPECT_FALSE(rep["snapshotId"].get<std::string>().empty());
  EXPECT_FALSE(std::filesystem::is_empty(dir / "webdav")) << "the repository lives on the server's storage";
  {
    auto store = state::sqlite::Store::Open((dir / "state" / "state.db").string());
    ASSERT_TRUE(store);
    auto run = (*store)->LatestRun(Context::Background(), "pol-docs");
    // Two things are checked: that the query worked, and that it found a run. Both are needed
    // before the run is dereferenced below.
    ASSERT_TRUE(run && *run);
    EXPECT_EQ(rep["runId"], (*run)->ID) << "the report names the recorded run";
    EXPECT_EQ(rep["snapshotId"], (*run)->SnapshotID);
    EXPECT_FALSE((*store)->GetSource(Context::Background(), "file-only")) << "the file's source is not used";
    (void)(*store)->Close();
  }

  auto status = json::Parse(testing::Send(port, {"GET", "/api/status", {{"X-Fernhollow-Token", token}}, ""}).body);
  ASSERT_TRUE(status);
  ASSERT_EQ((*status)["sources"].size(), 1u) << status->dump();
  EXPECT_EQ((*status)["sources"][0]["id"], "pol-docs");
  EXPECT_EQ((*status)["sources"][0]["origin"], "policy");

  // Versions: nothing newer, then a newer server, then only a newer release.
  const std::string own = about()["version"];
  EXPECT_FALSE(about().contains("update"));
  // With own "0.4.14" the server is "0.4.15" and the latest "0.4.16". Three different numbers show
  // which one a message names: while the server is ahead, it must be the server's, though a newer
  // release exists.
  const std::string server = nextVersion(own, 1), latest = nextVersion(own, 2);
  peer.SetVersions(server, latest);
  ASSERT_TRUE(Eventually([&] { return about().contains("update"); }, 30s)) << agent.Err();
  EXPECT_EQ(about()["update"]["message"], "The backup server is running Fernhollow " + server +
                                              " and this machine is on " + own + ". Install Fernhollow " + server +
                                              " on this machine too; whoever looks after the server has the "
                                              "installer.");
  EXPECT_FALSE(about()["update"].contains("url"));
  peer.SetVersions(own, latest);
  // An update entry is already there from the step before, so its presence proves nothing here.
  // The url is what tells the release notice from the server notice.
  ASSERT_TRUE(Eventually([&] { return about()["update"].contains("url"); }, 30s)) << agent.Err();
  EXPECT_EQ(about()["update"]["message"], "Fernhollow " + latest + " is available; this machine is on " + own +
                                              ". Upgrade the backup server first, then this machine.");

  // A changed policy replaces the sources at the next refresh: the new one runs every minute.
  peer.PutPolicy("office", policyWith("pol-pics", "Pictures", pics, "* * * * *"));
  // The wait covers the refresh, up to a minute until the cron fires, and the backup itself. More
  // than one report may arrive by then, so the next check looks at the first and does not count
  // them.
  ASSERT_TRUE(Eventually([&] { return !reportsFor(peer, "Pictures").empty(); }, 150s)) << agent.Err();
  EXPECT_EQ(reportsFor(peer, "Pictures").front()["state"], "SUCCEEDED") << agent.Err();
  EXPECT_EQ(reportsFor(peer, "Documents").size(), 1u) << "the removed source is not run again";
  EXPECT_TRUE(peer.RejectedRuns().empty()) << peer.RejectedRuns().front();
  {
    auto store = state::sqlite::Store::Open((dir / "state" / "state.db").string());
    ASSERT_TRUE(store);
    auto runs = (*store)->ListRuns(Context::Background(), "pol-docs", 0);
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->size(), 1u) << "the removed source keeps its runs";
    (void)(*store)->Close();
  }
  // Looked at last, so that both taking up the first policy and switching to the second have had
  // their chance to log it.
  EXPECT_EQ(agent.Err().find("reconcile failed"), std::string::npos) << agent.Err();
}

}  // namespace
}  // namespace fh
