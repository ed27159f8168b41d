// The console in front of a running agent that backs up with Kopia: choosing a folder, saving
// it as a backup, running it with live progress, its history and snapshots, browsing,
// searching, restoring (and cancelling a restore) and the diagnostics zip; and a backup from
// the configuration file, listed beside them but changed only there.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"
#include "testing/unzip.h"

namespace fh {
namespace {

using namespace std::chrono_literals;
namespace http = testing;

// A fresh folder, configuration and agent for each test. SetUp writes the files, starts the agent
// and learns its port and token from the announcement on standard output; call and get then use
// both. A derived fixture sets bulkFiles_ and consoleExtra_ in its constructor and overrides
// fileSources, as SetUp reads them when it runs, after construction.
class ConsoleAgent : public ::testing::Test {
 protected:
  // Declared before agent_, so it is destroyed after it: the folder outlives the process that
  // works in it.
  testing::TempDir dir_;
  std::unique_ptr<testing::Child> agent_;
  int port_ = 0;
  std::string token_;
  const std::string passphrase_ = "console e2e passphrase 42";
  int bulkFiles_ = 300;       // 1 MiB each, so a restore runs long enough to be cancelled
  // Pasted straight after the endpointFile value, so a text that is not empty must begin with a
  // comma.
  std::string consoleExtra_;  // more keys of the "console" block

  void SetUp() override {
    // The fixed seed gives the same bytes at each run. Random content hardly compresses and no two
    // files are alike, so the default 300 files are about 300 MiB of real work for the backup and
    // the restore.
    std::mt19937_64 rng(7);
    std::string buf(1 << 20, '\0');
    for (int i = 0; i < bulkFiles_; ++i) {
      // Fills the buffer eight bytes at a time, 131072 numbers for 1 MiB. The generator is not
      // reseeded between files, so each one gets new content.
      for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
        uint64_t v = rng();
        std::memcpy(&buf[k], &v, 8);
      }
      dir_.Write("files/bulk/f" + std::to_string(i) + ".bin", buf);
    }
    // A name with a space and one with a leading dash, which a command line could split or take
    // for an option.
    dir_.Write("files/notes/quarterly report.txt", "figures for the quarter");
    dir_.Write("files/notes/-dash.txt", "leading dash");
    // fileSources brings its own trailing comma, so an empty result still leaves valid JSON. The
    // call is made here and not in the constructor, where a derived class's override would not be
    // reached yet.
    dir_.Write("agent.json", R"({"repoBaseDir":")" + (dir_ / "repo").string() + R"(","stateDB":")" +
                                 (dir_ / "state" / "state.db").string() + R"(",)" + fileSources() +
                                 R"("console":{"addr":"127.0.0.1:0","endpointFile":")" +
                                 (dir_ / "console.json").string() + R"(")" + consoleExtra_ + "}}");
    auto o = testing::AgentOptions(FH_AGENT_PATH, FH_KOPIA_DIR, dir_.path(), dir_ / "stdout.txt", dir_ / "stderr.txt");
    // With the passphrase in its environment the agent starts without the set-up step in the
    // console.
    o.env.push_back("FERNHOLLOW_PASSPHRASE=" + passphrase_);
    agent_ = std::make_unique<testing::Child>(o);
    std::smatch m;
    std::regex line(R"(Fernhollow console: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)");
    // The configuration asks for port 0, so the port in use is known from this line alone. The
    // closing newline in the pattern makes sure that the token was written out in full.
    ASSERT_TRUE(testing::Eventually(
        [&] {
          std::string out = ReadFile(dir_ / "stdout.txt").value_or("");
          if (!std::regex_search(out, m, line)) return false;
          port_ = std::stoi(m[1]);
          token_ = m[2];
          return true;
        },
        60s))
        << ReadFile(dir_ / "stderr.txt").value_or("");
  }

  // The configuration file's "sources" member with its comma, or nothing.
  virtual std::string fileSources() { return ""; }

  void TearDown() override {
    // Google Test calls TearDown even when SetUp failed, which may be before the agent was
    // created.
    if (agent_) agent_->Stop();
  }

  // Sends one request to the agent. `withToken` is turned off to see a request without the token
  // refused; the content type is sent just when there is a body.
  http::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                      bool withToken = true) {
    http::Request r{method, target, {}, body};
    if (withToken) r.headers.emplace_back("X-Fernhollow-Token", token_);
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return http::Send(port_, r);
  }
  // For requests that must succeed. An ASSERT cannot be used in a function that returns a value,
  // so a wrong status is recorded and the test goes on; a body that does not parse comes back as
  // null.
  json::Value get(const std::string& target) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::Parse(r.body).value_or(json::Value());
  }
};

// One long story in which each step feeds the next: the saved backup gives the id, its run the
// snapshot, and the snapshot is browsed, searched and restored twice, once to the end and once
// cancelled. The diagnostics come last, so that they cover what went before.
TEST_F(ConsoleAgent, SavedFolderIsBackedUpBrowsedSearchedAndRestored) {
  EXPECT_EQ(call("GET", "/api/status", "", false).status, 401);
  EXPECT_EQ(ReadFile(dir_ / "console.json").value_or("").find(token_) != std::string::npos, true)
      << "the endpoint file names the console for the tray";

  std::string root = (dir_ / "files").string();
  // Selecting and saving are two requests: the second sends the schedule alone and takes the
  // folder selected by the first.
  ASSERT_EQ(call("POST", "/api/selection", json::Marshal(json::Value{{"action", "select"}, {"path", root}})).status,
            200);
  auto saved = call("POST", "/api/sources", R"({"cron":"0 0 1 1 *"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto status = get("/api/status");
  ASSERT_EQ(status["sources"].size(), 1u) << status.dump();
  std::string id = status["sources"][0]["id"];
  // The agent makes up the id, so its form is checked and not its value.
  EXPECT_TRUE(std::regex_match(id, std::regex("console:[0-9a-f]{16}"))) << id;
  EXPECT_EQ(status["sources"][0]["root"], root);

  auto run = call("POST", "/api/run", json::Marshal(json::Value{{"id", id}}));
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_NE(run.body.find(R"("outcome":"queued")"), std::string::npos) << run.body;
  bool sawProgress = false;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto s = get("/api/status")["sources"][0];
        // Noted whenever a poll happens to see it, since the finished run need not show progress
        // any more. The bulk files keep the backup going long enough for a poll to fall inside it.
        if (s.contains("progress")) sawProgress = true;
        return s["hasRun"] == true && s["state"] == "SUCCEEDED";
      },
      120s))
      << ReadFile(dir_ / "stderr.txt").value_or("");
  EXPECT_TRUE(sawProgress) << "live progress is visible while the backup runs";

  auto runs = get("/api/runs?source=" + id);
  ASSERT_GE(runs["runs"].size(), 1u);
  EXPECT_EQ(runs["runs"][0]["trigger"], "manual");
  auto snaps = get("/api/snapshots?source=" + id);
  ASSERT_EQ(snaps["snapshots"].size(), 1u) << snaps.dump();
  std::string snap = snaps["snapshots"][0]["id"];

  // An empty path is the top of the snapshot; deeper folders are named relative to it, without a
  // leading slash.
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
  // One file in the whole tree has the word in its name, so the bulk files must not turn up. The
  // path found has the same form that the restore below takes in "select".
  ASSERT_EQ(found["entries"].size(), 1u) << found.dump();
  EXPECT_EQ(found["entries"][0]["path"], "notes/quarterly report.txt");

  // A restore of one file, watched to its end.
  std::string target = (dir_ / "restored").string();
  auto started = call("POST", "/api/restore",
                      json::Marshal(json::Value{{"snapshotId", snap},
                                                {"target", target},
                                                {"select", json::Value::array({"notes/quarterly report.txt"})},
                                                {"conflict", "skip"}}));
  ASSERT_EQ(started.status, 202) << started.body;
  std::string job = json::Parse(started.body).value()["id"];
  // Waits for the job to leave "running", not for success, so a failed restore shows up at once in
  // the next check.
  ASSERT_TRUE(testing::Eventually([&] { return get("/api/restore/status?id=" + job)["state"] != "running"; }, 60s));
  EXPECT_EQ(get("/api/restore/status?id=" + job)["state"], "succeeded");
  auto restored = ReadFile(dir_ / "restored" / "notes" / "quarterly report.txt");
  // Both layouts are accepted: the file below its folder "notes", or directly in the target.
  if (!restored) restored = ReadFile(dir_ / "restored" / "quarterly report.txt");
  EXPECT_EQ(restored.value_or("<missing>"), "figures for the quarter");

  // A restore of everything, cancelled while it runs.
  auto big = call("POST", "/api/restore",
                  json::Marshal(json::Value{{"snapshotId", snap},
                                            {"target", (dir_ / "everything").string()},
                                            {"select", json::Value::array()},
                                            {"conflict", "overwrite"}}));
  ASSERT_EQ(big.status, 202) << big.body;
  std::string bigJob = json::Parse(big.body).value()["id"];
  // Sent at once, without waiting for a first sign of progress. The bulk files have to keep the
  // restore from finishing before this request arrives, or the state would be "succeeded".
  auto cancel = call("POST", "/api/restore/cancel?id=" + bigJob);
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  ASSERT_TRUE(testing::Eventually([&] { return get("/api/restore/status?id=" + bigJob)["state"] != "running"; }, 60s));
  EXPECT_EQ(get("/api/restore/status?id=" + bigJob)["state"], "cancelled");

  // The diagnostics zip: the expected entries, and neither the passphrase nor the token.
  auto zip = call("GET", "/api/diagnostics");
  ASSERT_EQ(zip.status, 200);
  EXPECT_TRUE(zip.body.starts_with("PK"));
  // A zip archive keeps entry names uncompressed, so they can be found in the raw body.
  for (const char* entry : {"about.json", "config.json", "engine.txt", "backups.json", "history.json", "agent.log"}) {
    EXPECT_NE(zip.body.find(entry), std::string::npos) << entry;
  }
  // Entries are deflated: look inside with unzip.
  ASSERT_TRUE(WriteFile(dir_ / "diag.zip", zip.body, FileMode::kReadable));
  std::string all;
  // With -p, unzip writes the content of the entries to its output one after another, which gives
  // a single text to search. Its exit status, taken from pclose, must be 0 for an intact archive.
  if (FILE* p = ::popen(("unzip -p " + (dir_ / "diag.zip").string()).c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
  }
  EXPECT_NE(all.find("\"role\": \"client\""), std::string::npos) << all.substr(0, 500);
  EXPECT_NE(all.find("Fernhollow agent"), std::string::npos) << "the log tail is in the bundle";
  // Searched in the unpacked text, because compression would hide a secret in the raw body. The
  // two finds above show that the text really was unpacked, so finding nothing here means
  // something.
  EXPECT_EQ(all.find(passphrase_), std::string::npos);
  EXPECT_EQ(all.find(token_), std::string::npos);
}

// The agent with its console's time-outs shortened, so that what they cut is seen in seconds.
class HardenedConsole : public ConsoleAgent {
 protected:
  // Set in the constructor because SetUp builds the tree and the configuration from them. Without
  // bulk files the two small notes are left, and a backup is quick.
  HardenedConsole() {
    bulkFiles_ = 0;
    consoleExtra_ = R"(,"requestTimeoutSec":1,"idleTimeoutSec":1)";
  }
  // Saves the "files" folder as a backup, runs it and gives the snapshot's id.
  std::string backedUp() {
    std::string root = (dir_ / "files").string();
    EXPECT_EQ(call("POST", "/api/selection", json::Marshal(json::Value{{"action", "select"}, {"path", root}})).status,
              200);
    EXPECT_EQ(call("POST", "/api/sources", R"({"cron":"0 0 1 1 *"})").status, 200);
    std::string id = get("/api/status")["sources"][0]["id"];
    EXPECT_EQ(call("POST", "/api/run", json::Marshal(json::Value{{"id", id}})).status, 200);
    EXPECT_TRUE(testing::Eventually([&] { return get("/api/status")["sources"][0]["state"] == "SUCCEEDED"; }, 120s));
    auto snaps = get("/api/snapshots?source=" + id);
    // An empty id tells the caller that there is no snapshot; the checks in this helper do not end
    // the test themselves.
    return snaps["snapshots"].empty() ? "" : snaps["snapshots"][0]["id"].get<std::string>();
  }
  // Starts a restore, waits for its end and gives the last status, with the result in it.
  json::Value restore(const json::Value& body) {
    auto started = call("POST", "/api/restore", json::Marshal(body));
    EXPECT_EQ(started.status, 202) << started.body;
    // An answer that does not parse becomes an empty object and not null, since value() throws on
    // anything but an object.
    std::string job = json::Parse(started.body).value_or(json::Value::object()).value("id", "");
    EXPECT_TRUE(testing::Eventually([&] { return get("/api/restore/status?id=" + job)["state"] != "running"; }, 60s));
    return get("/api/restore/status?id=" + job);
  }
};

// Idle and trickling connections, more than the console holds, need no token: an honest
// request must still be answered, and a connection that never completes its request is cut.
// The sanitizer build runs this against the real agent.
TEST_F(HardenedConsole, HonestRequestsGetThroughWhileManyConnectionsAreHeld) {
  enum class Hold { kSilent, kTrickle };
  struct Case {
    const char* name;
    Hold hold;
  };
  static constexpr Case kCases[] = {
      {"300 simultaneous silent connections", Hold::kSilent},
      {"300 slow connections sending a byte at a time", Hold::kTrickle},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<http::HttpConn>> held;
    for (int i = 0; i < 300; ++i) {
      held.push_back(std::make_unique<http::HttpConn>(port_));
      // The blank line that ends the headers is never sent, so the request stays incomplete while
      // the X-Slow value grows.
      if (c.hold == Hold::kTrickle) held.back()->WriteRaw("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    }
    std::atomic<bool> stop{false};
    std::jthread trickle([&] {
      // For the silent connections the condition is false from the start and the thread ends at
      // once.
      while (c.hold == Hold::kTrickle && !stop) {
        for (auto& h : held) {
          // Writing to a connection that was cut throws. An exception leaving the thread would end
          // the whole test program, and the remaining connections still need their byte.
          try {
            h->WriteRaw("x");
          } catch (const std::exception&) {
            // cut by the console
          }
        }
        std::this_thread::sleep_for(100ms);
      }
    });
    // Sent from a second thread so that the wait for it can have a limit; a direct call could
    // block for as long as the console stays silent.
    auto honest = std::async(std::launch::async, [&] { return call("GET", "/api/status"); });
    ASSERT_EQ(honest.wait_for(30s), std::future_status::ready) << "the honest request was locked out";
    auto r = honest.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"sources\""), std::string::npos) << r.body;
    stop = true;
    // The thread must be finished before the next step, which reads from a connection that the
    // thread writes to. Until here it kept trickling, so the honest request was answered under
    // load.
    trickle.join();
    // The one-second request time-out cuts those that never complete a request.
    auto last = std::async(std::launch::async, [&] { return held.back()->PeerClosed(); });
    ASSERT_EQ(last.wait_for(30s), std::future_status::ready) << "a held connection was never cut";
    EXPECT_TRUE(last.get());
  }
  // Signal 0 delivers nothing; it asks whether the process exists.
  EXPECT_EQ(::kill(agent_->Pid(), 0), 0) << "the agent is still running";
}

// A link inside the restore target must not carry the restore elsewhere, and a restore that
// skips everything must say so.
TEST_F(HardenedConsole, RestoresLeaveLinksAloneAndSayWhatTheySkipped) {
  // One snapshot serves the three cases and the repeated restore after them, so a single backup is
  // enough.
  std::string snap = backedUp();
  ASSERT_FALSE(snap.empty());
  auto elsewhere = dir_ / "elsewhere";
  // This is the one file in the folder, so comparing the folder's listing with this name later
  // shows whether a restore added anything.
  dir_.Write("elsewhere/keep.txt", "outside");
  struct Case {
    const char* name;
    const char* conflict;
    std::vector<std::string> select;
  };
  const Case kCases[] = {
      {"overwrite of everything", "overwrite", {}},
      {"skip of the linked folder", "skip", {"notes"}},
      {"keep-both of a file below the link", "keep-both", {"notes/quarterly report.txt"}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new target, target0 to target2, so nothing restored by one is found by the
    // next.
    auto target = dir_ / fmt::format("target{}", n++);
    std::filesystem::create_directories(target);
    // The snapshot holds a real folder "notes" where the target has a link of that name. A restore
    // that followed the link would put the report into "elsewhere".
    std::filesystem::create_directory_symlink(elsewhere, target / "notes");
    json::Value body{{"snapshotId", snap}, {"target", target.string()}, {"conflict", c.conflict}};
    // Added as a list of its own: the empty one of the first case becomes an empty array, which
    // asks for the whole snapshot.
    body["select"] = c.select;
    auto job = restore(body);
    // Leaving something out is no failure: the job succeeds and its result names what was skipped.
    EXPECT_EQ(job["state"], "succeeded") << job.dump();
    EXPECT_EQ(job["conflict"], c.conflict);
    std::vector<std::string> outside;
    for (const auto& e : std::filesystem::directory_iterator(elsewhere)) outside.push_back(e.path().filename());
    EXPECT_EQ(outside, std::vector<std::string>{"keep.txt"}) << "nothing was written through the link";
    EXPECT_TRUE(std::filesystem::is_symlink(target / "notes"));
    ASSERT_TRUE(job.contains("result")) << job.dump();
    EXPECT_GE(job["result"]["filesSkipped"], 1);
    // The link itself is reported, not what would lie below it, even in the last case, where a
    // single file below it was selected.
    EXPECT_EQ(job["result"]["skipped"][0]["path"], (target / "notes").string()) << job.dump();
  }

  // The same file twice with the default choice: the second restore writes nothing and says so.
  json::Value once{{"snapshotId", snap}, {"target", (dir_ / "twice").string()}};
  once["select"] = std::vector<std::string>{"notes/quarterly report.txt"};
  // The first restore creates the target and writes the file that the second one then finds in its
  // way.
  EXPECT_EQ(restore(once)["result"]["filesRestored"], 1);
  auto again = restore(once);
  EXPECT_EQ(again["conflict"], "skip");
  EXPECT_EQ(again["result"]["filesRestored"], 0);
  EXPECT_EQ(again["result"]["filesSkipped"], 1);
  EXPECT_EQ(again["result"]["message"],
            "nothing was restored: 1 item was skipped: already exists; the file that was there is kept");
}

// The README's demo: a backup from the configuration file, caught up at start.
class FileSourceAgent : public ConsoleAgent {
 protected:
  // Ends with a comma because SetUp puts the "console" member right behind it. With catch-up on
  // and no earlier run, the backup starts by itself, so the test need not wait for a quarter of an
  // hour to come round.
  std::string fileSources() override {
    return R"("sources":[{"id":"demo-files","name":"Demo files","paths":[")" + (dir_ / "files" / "notes").string() +
           R"("],"schedule":{"cron":"*/15 * * * *","catchup":true},"retention":{"latest":3}}],)";
  }
};

TEST_F(FileSourceAgent, StatusShowsTheFileBackupWhichOnlyTheFileCanChange) {
  json::Value s;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto list = get("/api/status")["sources"];
        // The list may still be empty when the console first answers. The entry is kept outside
        // the lambda for the checks below and for the failure message.
        if (list.size() != 1) return false;
        s = list[0];
        return s["state"] == "SUCCEEDED";
      },
      120s))
      << s.dump() << ReadFile(dir_ / "stderr.txt").value_or("");
  EXPECT_EQ(s["id"], "demo-files");
  EXPECT_EQ(s["origin"], "file");
  ASSERT_TRUE(s.contains("nextRun")) << s.dump();
  std::string next = s["nextRun"];
  // A schedule of every fifteen minutes can fall on minute 00, 15, 30 or 45 with zero seconds. The
  // end of the pattern takes UTC as "Z" as well as a numeric offset, so the machine's time zone
  // does not matter.
  EXPECT_TRUE(std::regex_match(next, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:(00|15|30|45):00(Z|[+-]\d\d:\d\d))"))) << next;

  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* says;
  };
  // A backup that exists but belongs to the file answers 409 and says where to change it; an id
  // that nobody has answers 404.
  static constexpr Case kCases[] = {
      {"edit a file backup", "PATCH", "/api/source/demo-files", R"({"cron":"0 1 * * *"})", 409, "configuration file"},
      {"delete a file backup", "DELETE", "/api/source/demo-files", "", 409, "configuration file"},
      {"delete an unknown backup", "DELETE", "/api/source/nobody", "", 404, "not found"},
      {"run an unknown backup", "POST", "/api/run", R"({"id":"nobody"})", 404, "not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
  }
  EXPECT_EQ(get("/api/status")["sources"][0]["cron"], "*/15 * * * *") << "a refused edit changes nothing";
  auto all = call("POST", "/api/run-all");
  // The whole body is compared, with its final newline; it lists backups by name and not by id.
  EXPECT_EQ(all.body, "{\"started\":[\"Demo files\"]}\n") << "run-all covers file backups";

  auto zip = call("GET", "/api/diagnostics");
  ASSERT_EQ(zip.status, 200);
  auto entries = testing::UnzipByName(zip.body);
  // Text that does not parse becomes null, whose size is 0, so a missing or broken entry fails the
  // size check below instead of throwing.
  auto backups = json::Parse(entries["backups.json"]).value_or(json::Value());
  ASSERT_EQ(backups.size(), 1u) << entries["backups.json"];
  EXPECT_EQ(backups[0]["origin"], "file");
  auto history = json::Parse(entries["history.json"]).value_or(json::Value());
  // The history is keyed by the backup's name followed by its id in brackets.
  EXPECT_GE(history["Demo files [demo-files]"].size(), 1u) << entries["history.json"];
  bool kopiaLog = false;
  // Each entry is searched by itself, so a failure names the file that holds the passphrase.
  for (const auto& [name, text] : entries) {
    if (name.starts_with("kopia-logs/")) kopiaLog = true;
    EXPECT_EQ(text.find(passphrase_), std::string::npos) << name;
  }
  EXPECT_TRUE(kopiaLog) << "Kopia's own logs are in the bundle";
}

// A backup with change detection on: once backed up, running it again without a change records
// a run without starting Kopia; a changed file makes the next run a real snapshot again.
class ChangeDetectingAgent : public ConsoleAgent {
 protected:
  // The backup covers the "notes" folder, so the bulk files beside it would cost time and add
  // nothing.
  ChangeDetectingAgent() { bulkFiles_ = 0; }
  // Change detection is a switch for the whole agent, beside the list of sources. The yearly
  // schedule leaves the runs to runAndWait, so the test can count them exactly.
  std::string fileSources() override {
    return R"("useChangeJournal":true,"sources":[{"id":"notes","name":"Notes","paths":[")" +
           (dir_ / "files" / "notes").string() + R"("],"schedule":{"cron":"0 0 1 1 *"}}],)";
  }
  // Runs the backup now and waits for its run; the runs, newest first.
  json::Value runAndWait(size_t runsBefore) {
    auto r = call("POST", "/api/run", R"({"id":"notes"})");
    EXPECT_EQ(r.status, 200) << r.body;
    json::Value runs;
    EXPECT_TRUE(testing::Eventually(
        [&] {
          runs = get("/api/runs?source=notes")["runs"];
          // The count has to grow first: with one successful run already listed, its state alone
          // would end the wait before the new run appears.
          return runs.size() > runsBefore && runs[0]["state"] == "SUCCEEDED";
        },
        120s))
        << runs.dump() << ReadFile(dir_ / "stderr.txt").value_or("");
    return runs;
  }
};

TEST_F(ChangeDetectingAgent, UnchangedSourceIsRecordedWithoutANewSnapshotUntilAFileChanges) {
  // The console answers before the agent has registered the file's backups.
  ASSERT_TRUE(testing::Eventually([&] { return get("/api/status")["sources"].size() == 1; }, 60s));
  // No run exists yet, so there is nothing to compare with and the first one must make a snapshot.
  json::Value runs = runAndWait(0);
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["attempt"], 1) << "the first backup reads the source";
  std::string first = runs[0]["snapshotId"];
  ASSERT_FALSE(first.empty());

  // Nothing touched the folder in between. The run is listed like any other, but its attempt count
  // is 0 and the number of snapshots stays at one.
  runs = runAndWait(1);
  ASSERT_EQ(runs.size(), 2u) << runs.dump();
  EXPECT_EQ(runs[0]["attempt"], 0) << "nothing changed: no Kopia run";
  EXPECT_EQ(runs[0]["snapshotId"], first) << "it points at the snapshot that holds the source";
  EXPECT_EQ(get("/api/snapshots?source=notes")["snapshots"].size(), 1u);

  // Appending changes the file's size as well as its time. The stream is a temporary, so the text
  // is written out and the file closed before the next run is asked for.
  std::ofstream(dir_ / "files" / "notes" / "quarterly report.txt", std::ios::app) << " and a correction";
  runs = runAndWait(2);
  ASSERT_EQ(runs.size(), 3u) << runs.dump();
  EXPECT_EQ(runs[0]["attempt"], 1) << "a changed file: a real snapshot";
  // The new snapshot is added beside the first, which is still listed: two snapshots for three
  // runs.
  EXPECT_NE(runs[0]["snapshotId"], first);
  EXPECT_EQ(get("/api/snapshots?source=notes")["snapshots"].size(), 2u);
}

}  // namespace
}  // namespace fh
