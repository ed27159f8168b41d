// fhagent with real Kopia against the mistakes people make: retention that must reach Kopia,
// a wrong passphrase in the environment, a repository that vanished, a second agent on the
// same state, a console address in use, and failures that must read as sentences.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "state/sqlite/store.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"

namespace fh {
namespace {

using namespace std::chrono_literals;

// One start of the agent; its output and error go to files named after the start.
// `unprivileged`: as root, the agent runs as the user nobody, for whom permissions hold.
testing::ChildOptions agentStart(const testing::TempDir& dir, const std::string& name,
                                 const std::vector<std::string>& env, bool unprivileged = false) {
  auto o = testing::AgentOptions(FH_AGENT_PATH, FH_KOPIA_DIR, dir.path(), dir / (name + ".out"), dir / (name + ".err"));
  o.env.insert(o.env.end(), env.begin(), env.end());
  if (unprivileged && ::geteuid() == 0) {
    o.env.push_back("HOME=" + dir.path().string());
    o.argv.insert(o.argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  return o;
}

class AgentSafety : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  const std::string pass_ = "FERNHOLLOW_PASSPHRASE=the right passphrase";
  std::string files_ = (dir_ / "files").string();
  std::filesystem::path repoFolder_ = dir_ / "repo" / "repo";

  void SetUp() override {
    dir_.Write("files/a.txt", "alpha");
    dir_.Write("files/sub/b.txt", "beta");
  }

  struct Options {
    std::string path;       // empty: the files folder
    std::string retention;  // JSON object, empty: none
    bool console = false;
    std::string consoleAddr = "127.0.0.1:0";
  };
  // One source "docs" whose schedule never fires: only the catch-up and the console run it.
  void configure(const Options& o) {
    std::string source = R"({"id":"docs","name":"Docs","paths":[")" + (o.path.empty() ? files_ : o.path) +
                         R"("],"schedule":{"cron":"0 0 1 1 *"})";
    if (!o.retention.empty()) source += R"(,"retention":)" + o.retention;
    source += "}";
    std::string text = R"({"repoBaseDir":")" + (dir_ / "repo").string() + R"(","stateDB":")" +
                       (dir_ / "state" / "state.db").string() + R"(","sources":[)" + source + "]";
    if (o.console) {
      text += R"(,"console":{"addr":")" + o.consoleAddr + R"(","endpointFile":")" + (dir_ / "console.json").string() +
              R"("})";
    }
    dir_.Write("agent.json", text + "}");
  }

  std::vector<core::Run> runs() {
    auto s = state::sqlite::Store::Open((dir_ / "state" / "state.db").string());
    if (!s) return {};
    auto r = (*s)->ListRuns(Context::Background(), "docs", 0);
    (void)(*s)->Close();
    return r.value_or(std::vector<core::Run>{});
  }
  size_t finished(std::string_view state) {
    auto rs = runs();
    return std::count_if(rs.begin(), rs.end(), [&](const core::Run& r) { return r.State == state; });
  }
  // The newest run once it has ended.
  std::optional<core::Run> ended(size_t count) {
    std::optional<core::Run> out;
    testing::Eventually(
        [&] {
          auto rs = runs();
          size_t done = std::count_if(rs.begin(), rs.end(), [](const core::Run& r) { return r.State.Terminal(); });
          if (done < count) return false;
          out = rs.front();
          return true;
        },
        90s);
    return out;
  }

  // Records a failed run newer than every other, so the next start catches the source up.
  void markLastFailed(const std::string& id) {
    auto s = state::sqlite::Store::Open((dir_ / "state" / "state.db").string());
    ASSERT_TRUE(s);
    core::Run failed = runs().front();
    failed.ID = id;
    failed.State = core::RunState::kFailed;
    failed.StartedAt = failed.StartedAt.Add(1s);
    ASSERT_TRUE((*s)->CreateRun(Context::Background(), failed));
    ASSERT_TRUE((*s)->Close());
  }

  // A first start that creates the repository, seals the passphrase and backs up once.
  void firstBackup() {
    testing::Child a(agentStart(dir_, "first", {pass_}));
    ASSERT_TRUE(testing::Eventually([&] { return finished(core::RunState::kSucceeded) == 1; }, 90s)) << a.Err();
    ASSERT_EQ(a.Stop(), 0) << a.Err();
  }

  struct Console {
    int port = 0;
    std::string token;
    testing::Response Call(const std::string& method, const std::string& target, const std::string& body = "") const {
      testing::Request r{method, target, {{"X-Fernhollow-Token", token}}, body};
      if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
      return testing::Send(port, r);
    }
  };
  // The console address the agent prints once it serves.
  Console consoleOf(const testing::Child& p) {
    std::smatch m;
    std::regex line(R"(Fernhollow console: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)");
    std::string out;
    EXPECT_TRUE(testing::Eventually(
        [&] {
          out = p.Out();
          return std::regex_search(out, m, line);
        },
        60s))
        << p.Err();
    if (m.empty()) return {};
    return {std::stoi(m[1]), m[2]};
  }

  // Kopia itself, on the agent's connection.
  std::string kopia(const std::vector<std::string>& args) {
    std::string cmd = "env KOPIA_CONFIG_PATH=" + (dir_ / "repo" / "kopia.config").string() +
                      " KOPIA_CACHE_DIRECTORY=" + (dir_ / "repo" / "cache").string() +
                      " KOPIA_LOG_DIR=" + (dir_ / "kopia-logs").string() +
                      " KOPIA_CHECK_FOR_UPDATES=false 'KOPIA_PASSWORD=the right passphrase' " FH_KOPIA_DIR "/kopia";
    for (const auto& a : args) cmd += " '" + a + "'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
};

TEST_F(AgentSafety, RetentionReachesKopiaAndKeepsTwoSnapshotsAfterFour) {
  configure({.retention = R"({"latest":2})", .console = true});
  testing::Child a(agentStart(dir_, "agent", {pass_}));
  Console console = consoleOf(a);
  ASSERT_NE(console.port, 0);
  // The catch-up makes the first snapshot; three runs from the console make the rest.
  ASSERT_TRUE(testing::Eventually([&] { return finished(core::RunState::kSucceeded) == 1; }, 90s)) << a.Err();
  for (int i = 2; i <= 4; ++i) {
    dir_.Write("files/change" + std::to_string(i) + ".txt", std::to_string(i));
    // The source's job ends a moment after its run is recorded (the log line, the report):
    // a request in that moment is answered "already-queued", so the test asks again.
    testing::Response resp;
    ASSERT_TRUE(testing::Eventually(
        [&] {
          resp = console.Call("POST", "/api/run", R"({"id":"docs"})");
          return resp.status != 200 || resp.body.find("\"already-queued\"") == std::string::npos;
        },
        30s));
    ASSERT_EQ(resp.status, 200) << resp.body;
    EXPECT_NE(resp.body.find("\"queued\""), std::string::npos) << resp.body;
    ASSERT_TRUE(
        testing::Eventually([&] { return finished(core::RunState::kSucceeded) == static_cast<size_t>(i); }, 90s))
        << a.Err();
  }
  ASSERT_EQ(a.Stop(), 0) << a.Err();

  auto policy = json::Parse(kopia({"policy", "show", files_, "--json"}));
  ASSERT_TRUE(policy) << "kopia policy show";
  EXPECT_EQ((*policy)["retention"]["keepLatest"], json::Value(2));
  EXPECT_EQ((*policy)["retention"]["keepHourly"], json::Value(0)) << "counts left out keep nothing";
  auto snaps = json::Parse(kopia({"snapshot", "list", files_, "--json"}));
  ASSERT_TRUE(snaps);
  EXPECT_EQ(snaps->size(), 2u) << "four backups, two kept";
}

TEST_F(AgentSafety, WrongEnvironmentPassphraseIsRefusedAndTheSealedOneKept) {
  configure({});
  firstBackup();
  auto sealed = ReadFile(dir_ / "repo" / "passphrase.seal");
  ASSERT_TRUE(sealed);

  // A later start with a mistyped variable: refused in words, the sealed passphrase opens the
  // repository and a backup still succeeds with it.
  markLastFailed("zz-failed-1");
  configure({.console = true});
  testing::Child b(agentStart(dir_, "wrong", {"FERNHOLLOW_PASSPHRASE=a mistyped passphrase"}));
  ASSERT_TRUE(testing::Eventually([&] { return finished(core::RunState::kSucceeded) == 2; }, 90s)) << b.Err();
  auto about = consoleOf(b).Call("GET", "/api/about");
  EXPECT_EQ(about.status, 200);
  auto problem = json::Parse(about.body).value_or(json::Value())["problem"];
  EXPECT_TRUE(problem.is_string() &&
              problem.get<std::string>().starts_with("The passphrase in FERNHOLLOW_PASSPHRASE does not open"))
      << about.body;
  EXPECT_EQ(b.Stop(), 0) << b.Err();
  EXPECT_NE(b.Err().find("Fernhollow: passphrase refused: The passphrase in FERNHOLLOW_PASSPHRASE does not open "
                         "the repository at " +
                         repoFolder_.string()),
            std::string::npos)
      << b.Err();
  EXPECT_EQ(ReadFile(dir_ / "repo" / "passphrase.seal").value_or(""), *sealed) << "the sealed passphrase is kept";

  // Without the variable the sealed one still opens the repository and backs up.
  markLastFailed("zz-failed-2");
  testing::Child c(agentStart(dir_, "later", {}));
  ASSERT_TRUE(testing::Eventually([&] { return finished(core::RunState::kSucceeded) == 3; }, 90s)) << c.Err();
  EXPECT_EQ(c.Stop(), 0) << c.Err();
}

TEST_F(AgentSafety, VanishedRepositoryIsNotReplacedUntilAskedFor) {
  configure({});
  firstBackup();
  std::filesystem::remove_all(repoFolder_);

  testing::Child b(agentStart(dir_, "vanished", {}));
  EXPECT_EQ(b.Wait(60s), 1) << b.Err();
  EXPECT_NE(b.Err().find("the repository at " + repoFolder_.string() +
                         " is missing, although this machine has backups recorded in it"),
            std::string::npos)
      << b.Err();
  EXPECT_NE(b.Err().find((dir_ / "repo" / "new-repository").string()), std::string::npos) << "says how to start anew";
  EXPECT_FALSE(std::filesystem::exists(repoFolder_)) << "no empty repository was made in its place";

  dir_.Write("repo/new-repository", "");
  testing::Child c(agentStart(dir_, "anew", {}));
  // The request is taken back once the new repository has opened: asked for once, acted on once.
  ASSERT_TRUE(testing::Eventually([&] { return !std::filesystem::exists(dir_ / "repo" / "new-repository"); }, 60s))
      << c.Err();
  EXPECT_EQ(c.Stop(), 0) << c.Err();
  EXPECT_NE(c.Err().find("Fernhollow: repository created at " + repoFolder_.string()), std::string::npos) << c.Err();
  EXPECT_TRUE(std::filesystem::exists(repoFolder_ / "kopia.repository.f"));
}

// With a console the agent does not end on a vanished repository: it stays up in blocked mode,
// the console says where the repository was and how to start a new one on purpose, no backup
// runs and nothing is made in the base folder while it waits.
TEST_F(AgentSafety, VanishedRepositoryWithAConsoleBlocksAndSaysHowToStartAnew) {
  configure({});
  firstBackup();
  std::filesystem::remove_all(repoFolder_);
  configure({.console = true});
  // Every path under the base folder with its size, or "folder". Kopia's own logs are left out:
  // each failed attempt to open the repository adds one, which the diagnostics then carry.
  auto baseFolder = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "repo")) {
      std::error_code ec;
      std::string rel = std::filesystem::relative(e.path(), dir_ / "repo").string();
      if (rel == "logs" || rel.starts_with("logs/")) continue;
      out[rel] = e.is_directory(ec) ? "folder" : std::to_string(e.file_size(ec));
    }
    return out;
  };
  const auto before = baseFolder();
  // What is in the base folder now and was not before, or has another size.
  auto changed = [&] {
    std::string out;
    for (const auto& [path, size] : baseFolder()) {
      auto was = before.find(path);
      if (was == before.end())
        out += path + " (new)\n";
      else if (was->second != size)
        out += path + " (" + was->second + " -> " + size + ")\n";
    }
    return out;
  };

  testing::Child b(agentStart(dir_, "blocked", {}));
  Console console = consoleOf(b);
  ASSERT_NE(console.port, 0) << b.Err();
  const std::string missing =
      "the repository at " + repoFolder_.string() + " is missing, although this machine has backups recorded in it";
  const std::string anew = "create an empty file named " + (dir_ / "repo" / "new-repository").string();
  ASSERT_TRUE(testing::Eventually(
      [&] { return b.Err().find("backups cannot start yet: " + missing) != std::string::npos; }, 60s))
      << b.Err();

  auto about = console.Call("GET", "/api/about");
  EXPECT_EQ(about.status, 200) << about.body;
  auto problem = json::Parse(about.body).value_or(json::Value())["problem"];
  ASSERT_TRUE(problem.is_string()) << about.body;
  EXPECT_NE(problem.get<std::string>().find(missing), std::string::npos) << problem;
  EXPECT_NE(problem.get<std::string>().find(anew), std::string::npos) << problem;
  // Blocked mode serves no backups: the status and run requests say so instead of starting one.
  for (const auto& [method, target, body] :
       {std::tuple<const char*, const char*, const char*>{"GET", "/api/status", ""},
        {"POST", "/api/run", R"({"id":"docs"})"}}) {
    SCOPED_TRACE(target);
    auto r = console.Call(method, target, body);
    EXPECT_EQ(r.status, 501) << r.body;
    EXPECT_EQ(r.body, "backup operations are not available in this context\n");
  }

  EXPECT_EQ(b.Wait(0ms), testing::Child::kStillRunning) << "blocked mode keeps the agent up\n" << b.Err();
  EXPECT_FALSE(std::filesystem::exists(repoFolder_)) << "no empty repository was made in its place";
  EXPECT_EQ(changed(), "") << "nothing new in the base folder";
  EXPECT_EQ(b.Stop(), 0) << b.Err();
  EXPECT_EQ(runs().size(), 1u) << "no backup ran while blocked";
  EXPECT_EQ(changed(), "");
}

TEST_F(AgentSafety, SecondAgentOnTheSameStateAndATakenConsoleAddressEndAtStart) {
  configure({});
  testing::Child a(agentStart(dir_, "first", {pass_}));
  ASSERT_TRUE(testing::Eventually([&] { return finished(core::RunState::kSucceeded) == 1; }, 90s)) << a.Err();

  testing::Child b(agentStart(dir_, "second", {pass_}));
  EXPECT_EQ(b.Wait(20s), 1) << b.Err();
  EXPECT_EQ(b.Err(), "fhagent: another Fernhollow agent is already running with this state (pid " +
                         std::to_string(a.Pid()) + ")\n");
  EXPECT_EQ(a.Stop(), 0) << a.Err();
  EXPECT_EQ(runs().size(), 1u) << "the second agent ran nothing";

  // A port held by another program.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  configure({.console = true, .consoleAddr = taken});
  testing::Child c(agentStart(dir_, "busy-port", {pass_}));
  EXPECT_EQ(c.Wait(20s), 1) << c.Err();
  ::close(sock);
  EXPECT_NE(c.Err().find("fhagent: agent: the console address " + taken + " is already in use by another program"),
            std::string::npos)
      << c.Err();
}

TEST_F(AgentSafety, FailuresAreSentencesOfTheRightClassTriedOnce) {
  struct Case {
    const char* name;
    std::string path;               // the source folder
    std::function<void()> prepare;  // run after a first successful backup when set
    std::function<void()> undo;     // restores what prepare changed
    std::string detail;             // the run's recorded detail
    core::ErrorClass cls;
    bool unprivileged = false;
  };
  std::string locked = (dir_ / "locked").string();
  std::string immutable = "chattr -R +i '" + repoFolder_.string() + "' 2>/dev/null";
  std::string mutableAgain = "chattr -R -i '" + repoFolder_.string() + "' 2>/dev/null";
  const Case cases[] = {
      {"source folder missing", (dir_ / "nowhere").string(), nullptr, nullptr,
       "the folder " + (dir_ / "nowhere").string() + " does not exist", core::ErrorClass::kPermanent},
      {"source folder unreadable", locked, nullptr, [&] { ::chmod(locked.c_str(), 0755); },
       "cannot read " + locked + ": permission denied", core::ErrorClass::kPermanent, true},
      {"repository folder read-only", files_,
       [&] {
         if (::geteuid() != 0) {
           ::system(("chmod -R a-w '" + repoFolder_.string() + "'").c_str());
         } else {
           ASSERT_EQ(::system(immutable.c_str()), 0) << "chattr is needed to make a folder read-only for root";
         }
       },
       [&] {
         ::system(mutableAgain.c_str());
         ::system(("chmod -R u+w '" + repoFolder_.string() + "'").c_str());
       },
       "cannot write to the repository folder " + repoFolder_.string() + ": it is read-only",
       core::ErrorClass::kPermanent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "repo");
    std::filesystem::remove_all(dir_ / "state");
    size_t before = 0;
    if (c.prepare) {
      configure({});
      firstBackup();
      c.prepare();
      dir_.Write("files/new.txt", c.name);
      markLastFailed("zz-failed");
      before = runs().size();
    }
    configure({.path = c.path});
    if (c.unprivileged) {
      std::filesystem::create_directories(locked);
      dir_.Write("locked/secret.txt", "s");
      if (::geteuid() == 0) {
        ASSERT_EQ(::access("/usr/bin/setpriv", X_OK), 0) << "setpriv runs the agent as nobody";
        ASSERT_EQ(::system(("chown -R 65534:65534 '" + dir_.path().string() + "'").c_str()), 0);
      }
      ::chmod(locked.c_str(), 0);
    }
    // Output files of their own: a reader must never see an earlier case's words.
    testing::Child a(agentStart(dir_, std::string("failing-") + std::to_string(&c - cases), {pass_}, c.unprivileged));
    // The state database is read only once the agent has made and written it: a reader
    // running as root must not be the one that creates its files.
    EXPECT_TRUE(testing::Eventually([&] { return a.Err().find("Backup failed: Docs") != std::string::npos; }, 90s))
        << a.Err();
    auto last = ended(before + 1);
    EXPECT_EQ(a.Stop(), 0) << a.Err();
    if (c.undo) c.undo();
    ASSERT_TRUE(last) << a.Err();
    EXPECT_EQ(last->State, core::RunState::kFailed);
    EXPECT_EQ(last->ErrorDetail, c.detail);
    EXPECT_EQ(last->ErrorClass, c.cls);
    EXPECT_EQ(last->Attempt, 1) << "not retried";
    EXPECT_LT(a.Err().size(), 8000u) << "a sentence, not kilobytes of Kopia output";
    EXPECT_EQ(a.Err().find("VSS snapshot unavailable"), std::string::npos) << "no shadow-copy notice off Windows";
  }
}

}  // namespace
}  // namespace fh
