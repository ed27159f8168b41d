// The Kopia engine against the recording stand-in: command lines, environment, outputs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/files.h"
#include "base/text.h"
#include "engine/kopia/internal.h"
#include "testing/drain.h"
#include "testing/fake_clock.h"
#include "testing/platform.h"
#include "testing/temp_dir.h"

namespace fh::engine::kopia {
namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

struct Call {
  Args args;
  json env;
};

json snapshotJSON(const std::string& id, const std::string& start, json tags, int64_t size = 10,
                  bool incomplete = false) {
  json s{{"id", id},
         {"startTime", start},
         {"stats", {{"totalSize", size < INT64_MAX / 2 ? size * 2 : size}, {"nonCachedFiles", 3}}},
         {"rootEntry", {{"obj", "k" + id}, {"summ", {{"size", size}, {"files", 4}}}}},
         {"tags", tags}};
  // The key is added only for a checkpoint, since a finished snapshot has no such key at all. The
  // listing test expects an entry that has it to be left out.
  if (incomplete) s["incomplete"] = "checkpoint";
  return s;
}

class KopiaEngineTest : public ::testing::Test {
 protected:
  fh::testing::TempDir dir_;
  // The empty repository path stands for "repo" inside the base folder, which is where SetUp puts
  // the blobs.
  std::shared_ptr<Engine> eng_ = Engine::New(FH_FAKE_KOPIA, dir_.path().string(), "");
  // Every rule added so far. On() writes the whole array out again each time, so emptying it takes
  // effect only with the next On().
  json rules_ = json::array();
  // The folders backed up: a backup checks its folder before Kopia runs.
  std::string data_ = (dir_ / "data").string();
  void SetUp() override {
    // Engine::New creates nothing on disk, so the folders that the backups read have to be made
    // here.
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "src");
    // The folder repository the engine measures: its marker blob and one pack, 1000 bytes.
    dir_.Write("repo/kopia.repository.f", std::string(100, 'r'));
    dir_.Write("repo/p/p1.f", std::string(900, 'p'));
  }

  // Adds a rule answering calls that begin with `args`.
  void On(Args args, json responses) {
    // Callers may pass one answer or a sequence. A braced list of pairs that start with a string
    // becomes a JSON object and is wrapped here, while a sequence has to be spelled json::array,
    // as VerifyReportsWithoutFailing does. A single answer also serves repeated calls of its
    // command, and a command without a rule still ends with success; several tests count on both.
    if (!responses.is_array()) responses = json::array({responses});
    rules_.push_back({{"args", args}, {"responses", responses}});
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the engine starts the next command.
    std::ofstream(dir_ / "fake-kopia.json") << json{{"rules", rules_}}.dump();
  }

  // Reads the log back, one JSON object per line and in the order the commands were run. A log
  // that does not exist gives an empty list, which is how a test sees that Kopia was not started.
  std::vector<Call> Calls() {
    std::vector<Call> out;
    std::ifstream in(dir_ / "fake-kopia.log");
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      out.push_back({j["args"].get<Args>(), j["env"]});
    }
    return out;
  }

  // The same log without the environments, for tests that compare whole command lines.
  std::vector<Args> CallArgs() {
    std::vector<Args> out;
    for (auto& c : Calls()) out.push_back(c.args);
    return out;
  }

  // Removing a log that is not there is no error, so this may be called before any command has
  // run.
  void ClearCalls() { std::filesystem::remove(dir_ / "fake-kopia.log"); }

  // Answers the listing of every snapshot and the reading of this one's manifest.
  void OnSnapshot(const json& snap) {
    // The answer is JSON text inside a JSON rule, hence the dump() to a string. Together with the
    // manifest rule below this adds two entries to rules_, a number that
    // SearchStopsKopiaOneMatchPastTheLimit relies on.
    On({"snapshot", "list"}, {{"stdout", json::array({snap}).dump()}});
    // The manifest is printed as comment-like header lines followed by a JSON body. Each tag
    // becomes one label line, and its value has to be a string or get throws.
    std::string text = fmt::format("// id: {}\n// label type:snapshot\n", snap["id"].get<std::string>());
    for (auto& [k, v] : snap["tags"].items()) text += fmt::format("// label {}:{}\n", k, v.get<std::string>());
    json body = snap;
    // The body carries neither the identifier nor the tags, so whoever reads this output can take
    // them from the header lines alone.
    body["id"] = "";
    body.erase("tags");
    On({"manifest", "show", snap["id"].get<std::string>()}, {{"stdout", text + body.dump(2)}});
  }

  // Connects eng_ to the folder repository and empties the log, so that the test sees only its own
  // commands. The first call in a test runs "repository connect", whose rule creates the
  // connection file; a later call in the same test finds that file and opens the repository with
  // "repository status" instead.
  std::shared_ptr<Session> Connected() {
    On({"repository", "connect"}, {{"touchConfig", true}});
    auto s = eng_->Connect(Context::Background(), "pass", {});
    // The streamed text is evaluated only when the expectation fails, so error() is not touched on
    // a successful result. The same pattern is used throughout these tests.
    EXPECT_TRUE(s.has_value()) << s.error().message();
    ClearCalls();
    // A failed connect gives null, after the expectation above has recorded the failure.
    return s ? *s : nullptr;
  }
  // Starts a backup whose Kopia hangs after its first progress line; returns once that line
  // arrived, so Kopia is known to be running.
  engine::Streams StartHungBackup(Session& s, const Context& ctx) {
    On({"snapshot", "create"},
       {{"stderr", " | 1 hashing, 1 hashed (1 MB), 0 cached (0 B), uploaded 0 B, estimating...\r"}, {"hang", true}});
    auto streams = s.Backup(ctx, {.Root = data_});
    auto bg = Context::Background();
    for (;;) {
      // Recv blocks until an entry arrives, and gives nothing once the channel has closed. Leaving
      // the loop then keeps a backup that failed early from spinning here for good.
      auto p = streams.Progress->Recv(bg);
      if (!p) {
        ADD_FAILURE() << "the backup ended before its first progress line";
        break;
      }
      // Entries without a byte count may come before Kopia's first line and do not prove that it
      // is running. The 1 MB of the scripted line does.
      if (p->BytesDone > 0) break;
    }
    return streams;
  }

  // Drains both channels of an operation to their end and returns its one outcome. The streams are
  // taken by value but share their channels with the caller's copy, so a test can still look at
  // Result afterwards, as the cancelling test does. Without a result the test has already failed,
  // and an empty outcome lets it run on without reading a missing value.
  static engine::Outcome Wait(Streams s, std::vector<Progress>* progress = nullptr) {
    auto r = testing::Drain(*s.Progress, *s.Result, progress);
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : engine::Outcome{};
  }
};

TEST_F(KopiaEngineTest, ConnectsToAFolderRepositoryWithTheEngineEnvironment) {
  auto s = Connected();
  ASSERT_TRUE(s);
  // A second connect reuses the connection file; opening the repository once proves it is
  // still there and that the passphrase opens it.
  ASSERT_TRUE(eng_->Connect(Context::Background(), "pass", {}).has_value());
  // Connected() emptied the log, so this is the second connect alone: one status command and no
  // "repository connect".
  EXPECT_EQ(CallArgs(), (std::vector<Args>{{"repository", "status"}}));
  // The connection file still exists, so the next connect goes through the status command again
  // and a wrong passphrase shows up there rather than in a later backup.
  On({"repository", "status"},
     {{"stderr", "open repository: unable to create format manager: invalid repository password\n"}, {"exit", 1}});
  auto wrong = eng_->Connect(Context::Background(), "mistyped", {});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("invalid repository password"), std::string::npos);
  ClearCalls();

  // Without the connection file the engine has to connect in full. The status rule above still
  // fails, so this success and the single logged command show that status is not asked on this
  // path.
  std::filesystem::remove(dir_ / "kopia.config");
  ASSERT_TRUE(eng_->Connect(Context::Background(), "pass", {}).has_value());
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto repo = std::filesystem::absolute(dir_ / "repo").string();
  // The command line holds the folder but no passphrase, which travels in KOPIA_PASSWORD.
  // --no-persist-credentials keeps Kopia from storing it.
  EXPECT_EQ(calls[0].args, (Args{"repository", "connect", "filesystem", "--path=" + repo, "--no-persist-credentials"}));
  const auto& env = calls[0].env;
  EXPECT_EQ(env["KOPIA_CONFIG_PATH"], (dir_ / "kopia.config").string());
  EXPECT_EQ(env["KOPIA_CACHE_DIRECTORY"], (dir_ / "cache").string());
  EXPECT_EQ(env["KOPIA_CHECK_FOR_UPDATES"], "false");
  EXPECT_EQ(env["KOPIA_PASSWORD"], "pass");
  // Makes Kopia print sizes in decimal units, which parsing its progress text depends on:
  // ProgressPrintedWhileTheStorageFailsIsMarked expects "800.2 MB" to be read as 800'200'000
  // bytes.
  EXPECT_EQ(env["KOPIA_BYTES_STRING_BASE_2"], "false");
  EXPECT_EQ(env["KOPIA_LOG_DIR"], (dir_ / "logs").string());
  if (!fh::testing::RunningUnderWine()) {  // Wine widens ACLs into Unix mode bits
    EXPECT_TRUE(IsOwnerOnly(dir_ / "kopia.config"));
  }
}

// The base folder may be one the user already shares (a mistaken "/srv"): only what the engine
// creates is locked down, never a folder that was there before.
TEST_F(KopiaEngineTest, LocksDownOnlyTheFoldersAndFilesItCreates) {
  if (fh::testing::RunningUnderWine()) GTEST_SKIP() << "Wine widens ACLs into Unix mode bits";
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool existed;
  };
  static constexpr Case kCases[] = {{"existing shared folder", true}, {"new folder", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // In the new-folder case neither this folder nor its parent exists yet, so the engine has to
    // create both levels.
    auto base = dir_ / c.name / "base";
    if (c.existed) {
      fs::create_directories(base);
      // Mode 0755, which others can read. An engine that tightened existing folders would change
      // it and fail the comparison below.
      fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    }
    // For the new folder this asks about a path that does not exist, which yields unknown
    // permissions rather than an exception. The value is used only when the folder existed.
    auto before = fs::status(base).permissions();
    auto e = Engine::New(FH_FAKE_KOPIA, PathToUtf8(base), "");
    // This base folder has no rules file yet, so the command succeeds without writing a connection
    // file. The call is there for the folders it creates.
    ASSERT_TRUE(e->InitRepository(Context::Background(), "p", {}).has_value());
    if (c.existed) {
      EXPECT_EQ(fs::status(base).permissions(), before) << "a folder that was there keeps its mode";
    } else {
      EXPECT_TRUE(IsOwnerOnly(base));
      EXPECT_TRUE(IsOwnerOnly(dir_ / c.name)) << "its parents made with it too";
    }
    EXPECT_TRUE(IsOwnerOnly(base / "cache"));
    EXPECT_TRUE(IsOwnerOnly(base / "logs"));

    // The connection file holds the WebDAV password. The stand-in writes it readable to all, so
    // only the engine's own restriction makes it owner-only, after creating and connecting alike.
    std::ofstream(base / "fake-kopia.json") << R"({"rules": [
        {"args": ["repository", "create"], "responses": [{"touchConfig": true}]},
        {"args": ["repository", "connect"], "responses": [{"touchConfig": true}]}]})";
    for (bool create : {true, false}) {
      SCOPED_TRACE(create ? "create" : "connect");
      fs::remove(base / "kopia.config");
      // The two calls return different result types, so the error is copied into one optional that
      // both rounds can check.
      std::optional<Error> failed;
      if (create) {
        if (auto r = e->InitRepository(Context::Background(), "p", {}); !r) failed = r.error();
      } else {
        if (auto r = e->Connect(Context::Background(), "p", {}); !r) failed = r.error();
      }
      ASSERT_FALSE(failed) << failed->message();
      // Makes sure the rule did write the file, so that the check of its mode looks at a real one.
      ASSERT_TRUE(fs::exists(base / "kopia.config"));
      EXPECT_TRUE(IsOwnerOnly(base / "kopia.config"));
    }
    if (c.existed) {
      // Restricting the connection file must leave the shared folder around it as it was, after
      // creating and after connecting.
      EXPECT_EQ(fs::status(base).permissions(), before);
    }
  }
}

TEST_F(KopiaEngineTest, RelativeRepositoryPathsBecomeAbsolute) {
  // A second engine on the same base folder. It reads the same rules file and writes the same log,
  // so On() and CallArgs() work for it as well.
  auto e = Engine::New(FH_FAKE_KOPIA, dir_.path().string(), "relative/repo");
  On({"repository", "create"}, {{"touchConfig", true}});
  ASSERT_TRUE(e->InitRepository(Context::Background(), "p", {}).has_value());
  auto calls = CallArgs();
  ASSERT_EQ(calls.size(), 1u);
  // Argument 3 follows "repository create filesystem". The relative path is resolved against the
  // working directory of the test, not against the base folder.
  EXPECT_EQ(calls[0][3], "--path=" + std::filesystem::absolute("relative/repo").string());
}

TEST_F(KopiaEngineTest, WebdavCredentialsTravelInTheEnvironment) {
  On({"repository", "connect"}, {{"touchConfig", true}});
  // The user name starts with a dash on purpose: as a separate command-line argument it could be
  // taken for an option, while in the environment it needs no quoting. No CA is given, so no
  // bridge is started and Kopia gets the https address itself.
  RepoConfig cfg{.URL = "https://nas:8443/repo", .WebdavUser = "-alice", .WebdavPassword = "s3cret"};
  ASSERT_TRUE(eng_->Connect(Context::Background(), "pass", cfg).has_value());
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (Args{"repository", "connect", "webdav", "--url=https://nas:8443/repo", "--no-persist-credentials"}))
      << "without a CA the URL goes to Kopia unchanged";
  EXPECT_EQ(calls[0].env["KOPIA_WEBDAV_USERNAME"], "-alice");
  EXPECT_EQ(calls[0].env["KOPIA_WEBDAV_PASSWORD"], "s3cret");

  // A user without a password is refused before Kopia starts. The log therefore still holds just
  // the one command of the connect above.
  auto noPass = eng_->InitRepository(Context::Background(), "pass", {.URL = "https://nas/r", .WebdavUser = "bob"});
  ASSERT_FALSE(noPass.has_value());
  EXPECT_EQ(Calls().size(), 1u) << "no command that would prompt for a password";
}

TEST_F(KopiaEngineTest, FailuresNameTheCommandAndHideNothingSecret) {
  // The first line is progress that ends in a carriage return, and the error follows it. The
  // expected message below holds the error alone, so progress has to be filtered out of standard
  // error before it is quoted.
  On({"repository", "connect"}, {{"stderr",
                                  "| 1 hashing, 0 hashed (0 B), 0 cached (0 B), uploaded 0 B, estimating...\r"
                                  "ERROR open repository: invalid repository password\n"},
                                 {"exit", 1}});
  auto r =
      eng_->Connect(Context::Background(), "pass", {.URL = "http://nas/r", .WebdavUser = "u", .WebdavPassword = "pw"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "kopia repository connect webdav --url=http://nas/r --no-persist-credentials: exit status 1: ERROR open "
            "repository: invalid repository password");
  // A wrong passphrase is classed as permanent, since running the same command again cannot cure
  // it.
  EXPECT_EQ(classify(&r.error()).str(), "permanent");
  EXPECT_TRUE(Explain(&r.error())->starts_with("The passphrase does not match"));

  // The same command gets a new answer next, so the old rule is dropped first.
  rules_.clear();
  // The failed connect above left no connection file, so this one runs "repository connect" again.
  // Of the two lines only the one with the error is quoted, and the usual "kopia ARGS" prefix
  // gives way to the sentence about the missing repository.
  On({"repository", "connect"},
     {{"stderr", "opening storage\nERROR error getting kopia.repository blob: BLOB not found\n"}, {"exit", 1}});
  r = eng_->Connect(Context::Background(), "pass", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "the backup storage does not contain this machine's repository (kopia: ERROR error getting "
            "kopia.repository blob: BLOB not found)");
  EXPECT_EQ(classify(&r.error()).str(), "repository-missing");
}

// Needs no scripted answers, because no program is ever started; hence a plain TEST with a folder
// of its own. The two cases differ in how the name is resolved: a bare name is searched for, a
// full path has to exist.
TEST(KopiaMissing, FailuresSayWhichProgramAndWhereItWasLookedFor) {
  fh::testing::TempDir dir;
  std::string absent = PathToUtf8(dir / "bin" / "kopia-absent");
  struct Case {
    const char* name;
    std::string bin;
    std::string want;
  };
  const Case cases[] = {
      {"a bare name", "fh-no-such-kopia",
       "fh-no-such-kopia was not found beside this program (in " + PathToUtf8(selfPath()->parent_path()) +
           ") or on the search path (PATH)"},
      {"a full path", absent, absent + " does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating the engine succeeds even though the program is missing. The failure appears with
    // the first command, together with the command line that could not be run.
    auto eng = Engine::New(c.bin, dir.path().string(), "");
    auto r = eng->Connect(Context::Background(), "pass", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "kopia repository connect filesystem --path=" + PathToUtf8(dir / "repo") +
                                       " --no-persist-credentials: cannot start the backup engine: " + c.want);
    auto avail = Available(c.bin);
    ASSERT_FALSE(avail.has_value());
    // For the full path the test only requires that Available fails; its text is compared for the
    // bare name alone.
    if (c.bin == "fh-no-such-kopia") {
      EXPECT_EQ(avail.error().message(), c.want);
    }
  }
}

// A bridge that the test controls.
class FakeBridge : public Bridge {
 public:
  // The port is fixed here and the other answers are plain fields that a test sets by hand. What
  // the engine makes of a bridge can thus be checked without a TLS server.
  explicit FakeBridge(int port) : port_(port) {}
  int Port() const override { return port_; }
  // This text ends up in the engine's message about an unreachable server, which
  // BusyRememberedBridgePortMovesTheConnection compares word for word.
  std::string Upstream() const override { return "nas:8443"; }
  std::optional<Failure> LastUpstreamError() const override { return failure; }
  bool UpstreamFailing() const override { return failing; }
  void Close() override { closed = true; }
  std::optional<Failure> failure;
  // Atomic because the test changes it from its own thread, while a backup reads it from one of
  // the session's threads.
  std::atomic<bool> failing = false;
  // Set by Close, so that a test can see that closing the session also stopped the bridge.
  bool closed = false;

 private:
  int port_;
};

TEST_F(KopiaEngineTest, BusyRememberedBridgePortMovesTheConnection) {
  std::vector<int> asked;
  std::shared_ptr<FakeBridge> started;
  // Refuses the remembered port and accepts whatever is asked next, answering with port 42000.
  // Each requested port is recorded, so the order of the attempts can be checked.
  eng_->SetBridgeStarter([&](const BridgeConfig& c) -> fh::Result<std::shared_ptr<Bridge>> {
    asked.push_back(c.Port);
    if (c.Port == 41000) return Errorf("listen 127.0.0.1:41000: address already in use");
    started = std::make_shared<FakeBridge>(42000);
    return std::shared_ptr<Bridge>(started);
  });
  // The state an earlier run would have left: a remembered port and a connection file that goes
  // with it.
  ASSERT_TRUE(WriteFile(dir_ / "bridge.port", "41000", FileMode::kOwnerOnly).has_value());
  ASSERT_TRUE(WriteFile(dir_ / "kopia.config", "{}", FileMode::kOwnerOnly).has_value());
  On({"repository", "disconnect"}, {{"removeConfig", true}});
  On({"repository", "connect"}, {{"touchConfig", true}});
  RepoConfig cfg{.URL = "https://nas:8443/repo", .CACertPEM = "pem"};
  auto s = eng_->Connect(Context::Background(), "pass", cfg);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // First the remembered port, then 0, which leaves the choice of a free port to the system.
  EXPECT_EQ(asked, (std::vector<int>{41000, 0}));
  // The new port is remembered in place of the old one, so the next start asks for 42000 first.
  EXPECT_EQ(readBridgePort(dir_ / "bridge.port"), 42000);
  // Kopia's connection file names the bridge's address, so a moved port makes the existing file
  // useless. The engine disconnects and connects again instead of opening the repository with a
  // status command.
  EXPECT_EQ(CallArgs(), (std::vector<Args>{{"repository", "disconnect"},
                                           {"repository", "connect", "webdav", "--url=http://127.0.0.1:42000",
                                            "--no-persist-credentials"}}));

  // With the bridge running, a failing command blames the upstream when the bridge saw
  // a failure since the command started.
  fh::testing::FakeClock clock(Time::FromUnix(1000));
  // The engine keeps a pointer to the clock, so the clock has to outlive every command that the
  // engine runs from here on.
  eng_->SetClock(clock);
  // The failure carries the same second, 1000, at which the command starts. The comparison
  // includes that moment, so the failure counts as one seen during the command.
  started->failure = Bridge::Failure{Time::FromUnix(1000), Error("dial tcp 10.0.0.5:8443: connection refused")};
  On({"snapshot", "list"}, {{"stderr", "something vague\n"}, {"exit", 1}});
  auto list = (*s)->ListSnapshots(Context::Background(), {});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(),
            "cannot reach the backup server at nas:8443: dial tcp 10.0.0.5:8443: connection refused");
  EXPECT_EQ(classify(&list.error()).str(), "unreachable");
  // The next command starts at 1001. The failure of 1000 is now older than the command, so the
  // error falls back to the command line and its exit status.
  clock.Advance(1s);  // an older upstream failure does not count
  list = (*s)->ListSnapshots(Context::Background(), {});
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().message().starts_with("kopia snapshot list --json --all: exit status 1"))
      << list.error().message();

  ASSERT_TRUE((*s)->Close().has_value());
  EXPECT_TRUE(started->closed);
}

TEST_F(KopiaEngineTest, BridgeStartFailureFailsTheConnect) {
  int tries = 0;
  // Counts the attempts. With no remembered port there is nothing to fall back from, so a second
  // try would only repeat the same failure.
  eng_->SetBridgeStarter([&](const BridgeConfig&) -> fh::Result<std::shared_ptr<Bridge>> {
    ++tries;
    return Errorf("bad client certificate");
  });
  auto s = eng_->Connect(Context::Background(), "pass", {.URL = "https://nas/repo", .CACertPEM = "pem"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "bad client certificate");
  EXPECT_EQ(tries, 1) << "no remembered port: no second try";
  // The bridge is started before any command, so its failure leaves Kopia untouched.
  EXPECT_TRUE(Calls().empty());
}

// A request that exercises the awkward inputs: a name and a pattern that start with a dash, and an
// empty pattern, which must not reach the command line. MaxMbps 8 means 8'000'000 bits, or
// 1'000'000 bytes, per second. The same values come back in the command lines that
// BackupRunsTheDocumentedCommands expects.
BackupRequest sampleBackup(const std::string& root) {
  return BackupRequest{.ClientID = "pc-1",
                       .SourceName = "-Docs",
                       .SourceID = "src-9",
                       .Root = root,
                       .Exclude = {"*.tmp", "", "-odd"},
                       .Compression = {"auto", "fast"},
                       .Retention = {.Daily = 7, .Weekly = 4},
                       .Throttle = {.MaxMbps = 8, .MaxWorkers = 4, .IOPriority = "Low"}};
}

TEST_F(KopiaEngineTest, BackupRunsTheDocumentedCommands) {
  auto s = Connected();
  json created = snapshotJSON("s1", "2024-05-01T10:00:00Z", json::object(), 500);
  // The summary counts three errors but lists two of them. The outcome has to keep the full count
  // of 3 next to the two files it can name.
  created["rootEntry"]["summ"]["numIgnoredErrors"] = 3;
  created["rootEntry"]["summ"]["errors"] = {
      {{"path", "data/a.txt"}, {"error", "open /r/data/a.txt: permission denied"}},
      {{"path", "data/sub"}, {"error", "open /r/data/sub: permission denied"}}};
  On({"snapshot", "create"},
     {{"stdout", created.dump()},
      {"files", {{"repo/p/p2.f", 4000}, {"repo/.shards", 50}, {"repo/p/p3.f.tmp", 70}}},
      {"stderr",
       " | 1 hashing, 2 hashed (1.5 GB), 0 cached (0 B), uploaded 800.2 MB, estimated 10 GB (15.5%) 3m20s left\r"
       " / 1 hashing, 3 hashed (2 GB), 0 cached (0 B), uploaded 900 MB, estimating...\r\n"}});
  auto root = (dir_ / "src").string();
  std::vector<Progress> progress;
  auto r = Wait(s->Backup(Context::Background(), sampleBackup(root)), &progress);
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  EXPECT_EQ(r.SnapshotID, "s1");
  EXPECT_EQ(r.BytesScanned, 500) << "from the snapshot's summary";
  EXPECT_EQ(r.FilesNew, 3) << "from the last progress line";
  EXPECT_EQ(r.BytesUploaded, 4000) << "blob files only, not the shard layout or files being written";
  EXPECT_EQ(r.SkippedCount, 3);
  // The reason is cut down to what follows the operation and its path: "open /r/data/a.txt:
  // permission denied" becomes "permission denied", as the path is already in its own field.
  EXPECT_EQ(r.Skipped,
            (std::vector<SkippedFile>{{"data/a.txt", "permission denied"}, {"data/sub", "permission denied"}}));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().Phase, core::RunState::kFinalizing);

  // Patterns are passed in the "--add-ignore=" form, so that "-odd" is not read as an option. The
  // empty pattern of the request is missing here because the engine drops it.
  Args policy{
      "policy",           "set", root, "--ignore-file-errors=true", "--ignore-dir-errors=true", "--add-ignore=*.tmp",
      "--add-ignore=-odd"};
  // The engine's own excludes follow the user's. They are taken from the function itself, so a
  // change to that list needs no change here.
  for (const auto& p : withSystemExcludes({})) policy.push_back("--add-ignore=" + p);
  policy.insert(policy.end(), {"--keep-latest=0", "--keep-hourly=0", "--keep-daily=7", "--keep-weekly=4",
                               "--keep-monthly=0", "--keep-annual=0", "--compression=zstd-fastest"});
  // The policy and the limit come before the snapshot, and the snapshot is the only command
  // after them: the folder repository is measured without Kopia.
  auto calls = CallArgs();
  // Clear, policy, limit and snapshot.
  ASSERT_EQ(calls.size(), 4u);
  Args clear{"policy", "set", root, "--clear-ignore"};
  Args throttle{"repository", "throttle", "set", "--upload-bytes-per-second=1000000"};
  // Looks among the three commands before the snapshot and gives 3 for one that is missing, so a
  // missing clear command cannot pass the comparison below.
  auto at = [&](const Args& a) { return std::find(calls.begin(), calls.begin() + 3, a) - calls.begin(); };
  EXPECT_LT(at(clear), at(policy));
  // Compared as a set because the limit may be set before, between or after the policy commands.
  // The one fixed order among the three is that the rules are cleared before the policy adds its
  // own; the other way round the new rules would be lost.
  EXPECT_EQ(std::set<Args>(calls.begin(), calls.begin() + 3), (std::set<Args>{clear, policy, throttle}));
  EXPECT_EQ(calls[3], (Args{"snapshot", "create", root, "--json", "--progress", "--parallel=4", "--tags=fh-client:pc-1",
                            "--tags=fh-source:-Docs", "--tags=fh-source-id:src-9"}));

  // The same request again writes neither policy nor limit.
  ClearCalls();
  // The policy's fingerprint and the limit match what the engine remembers, so "snapshot create"
  // is the only command left.
  r = Wait(s->Backup(Context::Background(), sampleBackup(root)));
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(CallArgs().size(), 1u);
  // One changed keep count writes the policy again; a lifted limit is set to 0.
  ClearCalls();
  auto changed = sampleBackup(root);
  changed.Retention.Daily = 8;
  // Lifting a limit takes a command too: Kopia keeps the last value in its connection file until
  // it is told otherwise.
  changed.Throttle.MaxMbps = 0;
  r = Wait(s->Backup(Context::Background(), changed));
  ASSERT_FALSE(r.Err.has_value());
  calls = CallArgs();
  ASSERT_EQ(calls.size(), 4u);
  std::set<Args> before(calls.begin(), calls.begin() + 3);
  EXPECT_TRUE(before.count(clear));
  EXPECT_TRUE(before.count({"repository", "throttle", "set", "--upload-bytes-per-second=0"}));
}

TEST_F(KopiaEngineTest, ARestartReadsTheLimitFromTheConnectionFileAndKeepsAppliedPolicies) {
  auto ctx = Context::Background();
  // Counts the logged commands that begin with these two words.
  auto count = [&](const char* first, const char* second) {
    int n = 0;
    for (const auto& a : CallArgs()) n += a[0] == first && a[1] == second;
    return n;
  };
  On({"snapshot", "create"}, {{"stdout", snapshotJSON("s1", "2024-05-01T10:00:00Z", json::object()).dump()}});
  struct Case {
    const char* name;
    const char* config;
    int64_t mbps;
    int throttles;
  };
  // The limit is compared in bytes per second, so a wish of 8 Mbit matches 1'000'000 in the file.
  // A file without a limit counts as 0. A file that cannot be read leaves the limit unknown, so it
  // is set even though none is wanted.
  const Case cases[] = {
      {"no limit in the file and none wanted", "{}", 0, 0},
      {"the wanted limit is in the file", R"({"throttlingLimits":{"maxUploadSpeedBytesPerSecond":1000000}})", 8, 0},
      {"another limit is in the file", R"({"throttlingLimits":{"maxUploadSpeedBytesPerSecond":1000000}})", 0, 1},
      {"a limit without one in the file", R"({"throttlingLimits":{}})", 8, 1},
      {"an unreadable file", "{not json", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case before the engine exists. The new engine remembers nothing and has
    // to go by this file, just as after a restart of the agent.
    std::ofstream(dir_ / "kopia.config") << c.config;
    auto e = Engine::New(FH_FAKE_KOPIA, dir_.path().string(), "");
    auto s = e->Connect(ctx, "pass", {});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    // Drops the status command with which Connect opened the repository.
    ClearCalls();
    BackupRequest req{.Root = data_, .Throttle = {.MaxMbps = c.mbps}};
    ASSERT_FALSE(Wait((*s)->Backup(ctx, req)).Err.has_value());
    EXPECT_EQ(count("repository", "throttle"), c.throttles);
    // The second backup comes from the same engine, which by now knows the limit, either from the
    // file or because it set it.
    ClearCalls();
    ASSERT_FALSE(Wait((*s)->Backup(ctx, req)).Err.has_value());
    EXPECT_EQ(count("repository", "throttle"), 0) << "set or read once";
  }

  // The policy applied before the restart is not written again through the same connection
  // file; a new connection file (another repository, perhaps) starts over.
  BackupRequest req{.Root = data_};
  // A new engine on the same base folder, followed by one backup. What it knows of earlier backups
  // can only come from the files there.
  auto restart = [&] {
    auto e = Engine::New(FH_FAKE_KOPIA, dir_.path().string(), "");
    auto s = e->Connect(ctx, "pass", {});
    EXPECT_TRUE(s.has_value());
    ClearCalls();
    EXPECT_FALSE(Wait((*s)->Backup(ctx, req)).Err.has_value());
  };
  // The cases above left the same policy applied to this root and the connection file in place, so
  // nothing has to be written.
  restart();
  EXPECT_EQ(count("policy", "set"), 0);
  req.Retention.Daily = 5;
  restart();
  // Two commands: one clears the root's ignore rules, the other writes the policy.
  EXPECT_EQ(count("policy", "set"), 2) << "a changed policy is written";
  // Without the file the engine connects anew and can no longer assume that it is the same
  // repository. The unchanged policy is therefore written again, with its clearing command.
  std::filesystem::remove(dir_ / "kopia.config");
  On({"repository", "connect"}, {{"touchConfig", true}});
  restart();
  EXPECT_EQ(count("policy", "set"), 2) << "nothing is trusted after connecting anew";
}

TEST_F(KopiaEngineTest, BackupIntoARepositoryCreatedHereSkipsCommandsWithKnownResults) {
  On({"repository", "create"}, {{"touchConfig", true}});
  On({"snapshot", "create"}, {{"stdout", snapshotJSON("s1", "2024-05-01T10:00:00Z", json::object()).dump()}});
  auto ctx = Context::Background();
  auto root = (dir_ / "src").string();
  // Takes any test on an argument list, so the three counters below share one pass over the log.
  auto count = [&](auto pred) {
    auto calls = CallArgs();
    return std::count_if(calls.begin(), calls.end(), pred);
  };
  auto clears = [&] {
    return count([&](const Args& a) { return a == Args{"policy", "set", root, "--clear-ignore"}; });
  };
  auto policies = [&] { return count([](const Args& a) { return a[0] == "policy"; }); };
  auto throttles = [&] { return count([](const Args& a) { return a[0] == "repository" && a[1] == "throttle"; }); };
  struct Case {
    const char* name;
    int64_t mbps;
    int throttles;
  };
  static constexpr Case kCases[] = {
      {"no upload limit: the connection file just written holds none", 0, 0},
      {"an upload limit is still set", 8, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The file from the previous case would otherwise still be there when the new repository is
    // created.
    std::filesystem::remove(dir_ / "kopia.config");
    auto e = Engine::New(FH_FAKE_KOPIA, dir_.path().string(), "");
    // The same engine has to create the repository and then connect, because only the engine that
    // created it knows that no root has a policy yet.
    ASSERT_TRUE(e->InitRepository(ctx, "pass", {}).has_value());
    auto s = e->Connect(ctx, "pass", {});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ClearCalls();
    BackupRequest req{.Root = root, .Throttle = {.MaxMbps = c.mbps}};
    ASSERT_FALSE(Wait((*s)->Backup(ctx, req)).Err.has_value());
    EXPECT_EQ(clears(), 0) << "a new repository has no ignore rules to clear";
    // The one policy command that writes the policy; the clearing command is left out.
    EXPECT_EQ(policies(), 1);
    EXPECT_EQ(throttles(), c.throttles);

    // Once written, the root's rules are the engine's own: a change clears them first.
    ClearCalls();
    // Any change gives the policy a new fingerprint. The root has had a policy written since the
    // repository was created, so clearing is needed from now on.
    req.Retention.Daily = 3;
    ASSERT_FALSE(Wait((*s)->Backup(ctx, req)).Err.has_value());
    EXPECT_EQ(clears(), 1);
    EXPECT_EQ(policies(), 2);

    // A repository created anew holds none of the policies written into the last one.
    ASSERT_TRUE(e->InitRepository(ctx, "pass", {}).has_value());
    ClearCalls();
    ASSERT_FALSE(Wait((*s)->Backup(ctx, req)).Err.has_value());
    EXPECT_EQ(clears(), 0);
    EXPECT_EQ(policies(), 1);
  }
}

TEST_F(KopiaEngineTest, ASettingWhoseCommandFailedIsWrittenAgainByTheNextBackup) {
  // A failed command may have written part of its setting, so what the engine remembers as in
  // force no longer holds: the next backup writes the setting again, even when it asks for the
  // one that was in force before the failure.
  struct Case {
    const char* name;
    Args failing;  // the command that writes the setting; it fails during the second backup
    BackupRequest failed, next;
    int writes;  // how many such commands the next backup runs
  };
  // In the first case the default policy is in force, one with Daily 5 fails, and the default is
  // asked for again; two commands, clear and write, are expected even though the fingerprint
  // equals the one applied last. In the second case the limit that failed is asked for once more
  // and has to be set again with one command.
  const Case cases[] = {
      {"a changed policy fails, then the one before is asked for",
       {"policy", "set"},
       {.Root = data_, .Retention = {.Daily = 5}},
       {.Root = data_},
       2},
      {"an upload limit fails, then the same limit is asked for",
       {"repository", "throttle"},
       {.Root = data_, .Throttle = {.MaxMbps = 8}},
       {.Root = data_, .Throttle = {.MaxMbps = 8}},
       1},
  };
  auto s = Connected();
  auto ctx = Context::Background();
  // Drops every rule, the failing one among them, and leaves "snapshot create" as the one scripted
  // answer.
  auto onlySnapshots = [&] {
    rules_ = json::array();
    On({"snapshot", "create"}, {{"stdout", snapshotJSON("s1", "2024-05-01T10:00:00Z", json::object()).dump()}});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onlySnapshots();
    // Puts the default policy and no limit in force, so that the next backup has something to
    // change.
    ASSERT_FALSE(Wait(s->Backup(ctx, {.Root = data_})).Err.has_value());
    On(c.failing, {{"stderr", "ERROR access denied\n"}, {"exit", 1}});
    // The failed setting fails the whole backup; it does not go on with settings that were only
    // partly written.
    ASSERT_TRUE(Wait(s->Backup(ctx, c.failed)).Err.has_value());
    onlySnapshots();
    ClearCalls();
    ASSERT_FALSE(Wait(s->Backup(ctx, c.next)).Err.has_value());
    int writes = 0;
    // True adds 1, so this counts the commands that start with the same two words as the failing
    // one.
    for (const auto& a : CallArgs()) writes += a.size() >= 2 && a[0] == c.failing[0] && a[1] == c.failing[1];
    EXPECT_EQ(writes, c.writes);
  }
}

TEST_F(KopiaEngineTest, BackupFailuresCarryTheirClass) {
  struct Case {
    const char* name;
    bool server;  // a WebDAV repository, measured by Kopia's blob listing
    bool marker;  // the folder repository's marker blob is there
    json blobs, create;
    core::Compression compression;
    const char* errStart;
    const char* cls;
  };
  // Each case breaks one step and names the error's beginning and its class. A missing repository
  // and a full disk have classes of their own, output that cannot be parsed is transient, and a
  // compression Kopia should not be given is permanent.
  const Case cases[] = {
      {"no repository marker in the folder",
       false,
       false,
       json::object(),
       json::object(),
       {},
       "the backup storage does not contain this machine's repository",
       "repository-missing"},
      {"no repository marker on the server",
       true,
       true,
       {{"stdout", R"([{"id":"p1","length":1}])"}},
       json::object(),
       {},
       "the backup storage does not contain this machine's repository",
       "repository-missing"},
      {"blob list not JSON", true, true, {{"stdout", "oops"}}, json::object(), {}, "parse blob list", "transient"},
      {"create output not JSON",
       false,
       true,
       json::object(),
       {{"stdout", "not json"}},
       {},
       "parse snapshot create output",
       "transient"},
      {"snapshot command fails",
       false,
       true,
       json::object(),
       {{"stderr", "ERROR no space left on device\n"}, {"exit", 1}},
       {},
       "the disk is full",
       "capacity"},
      {"lz4 refused before any policy command",
       false,
       true,
       json::object(),
       json::object(),
       {"lz4", ""},
       "set policy: compression \"lz4\"",
       "permanent"},
  };
  auto local = Connected();
  auto web = Engine::New(FH_FAKE_KOPIA, dir_.path().string(), "");
  // Nothing in this test serves port 42000, so the engine's own listing of the storage gets no
  // answer and it turns to Kopia's blob list. That is how the "blobs" answers of the server cases
  // come into play.
  web->SetBridgeStarter([](const BridgeConfig&) -> fh::Result<std::shared_ptr<Bridge>> {
    return std::shared_ptr<Bridge>(std::make_shared<FakeBridge>(42000));
  });
  auto remote = web->Connect(Context::Background(), "pass", {.URL = "https://nas/repo", .CACertPEM = "pem"});
  ASSERT_TRUE(remote.has_value()) << remote.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules_.clear();
    On({"blob", "list"}, c.blobs);
    On({"snapshot", "create"}, c.create);
    if (c.marker) {
      // The marker blob tells the engine that the folder holds a repository. It is written or
      // removed in every round, so the cases do not depend on their order.
      dir_.Write("repo/kopia.repository.f", "r");
    } else {
      std::filesystem::remove(dir_ / "repo/kopia.repository.f");
    }
    ClearCalls();
    auto s = c.server ? *remote : local;
    auto r = Wait(s->Backup(Context::Background(), {.Root = data_, .Compression = c.compression}));
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_TRUE(r.Err->message().starts_with(c.errStart)) << r.Err->message();
    EXPECT_EQ(r.ErrClass.str(), c.cls);
    EXPECT_TRUE(r.SnapshotID.empty());
    // An unsupported compression has to be refused before the rules are cleared. Otherwise the
    // root would be left with its old ignore rules gone and no new policy.
    if (std::string_view(c.name).starts_with("lz4")) {
      for (const auto& a : CallArgs()) EXPECT_NE(a[0], "policy");
    }
  }
}

TEST_F(KopiaEngineTest, FailedAutoMaintenanceAfterASavedSnapshotIsSuccess) {
  auto s = Connected();
  // Kopia may run its maintenance after a policy command as well and then exit with 1, although
  // the policy was written. The backup has to go on from there.
  On({"policy", "set"}, {{"stderr", "ERROR running auto-maintenance: lock busy\n"}, {"exit", 1}});
  // The snapshot's JSON on standard output shows that it was saved. That outweighs the exit code,
  // because the error speaks only of the maintenance that followed.
  On({"snapshot", "create"}, {{"stdout", snapshotJSON("s7", "2024-05-01T10:00:00Z", json::object()).dump()},
                              {"stderr", "ERROR running auto-maintenance: lock busy\n"},
                              {"exit", 1}});
  auto r = Wait(s->Backup(Context::Background(), {.Root = data_}));
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  EXPECT_EQ(r.SnapshotID, "s7");
}

TEST_F(KopiaEngineTest, CancellingABackupEndsKopiaAndDeliversOneResult) {
  auto s = Connected();
  auto ctx = Context::Background().WithCancel();
  // Kopia is known to be running at this point, so the cancellation has to stop a live process and
  // not merely prevent a start.
  auto streams = StartHungBackup(*s, ctx);
  auto start = std::chrono::steady_clock::now();
  ctx.Cancel();
  auto r = Wait(streams);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_FALSE(r.ErrClass.empty());
  // Wait has taken the one result already; a second one would still be in the channel.
  EXPECT_FALSE(streams.Result->TryRecv().has_value()) << "one result only";
}

// A session owns the threads of its backups and restores: once Close or the last reference
// returns, each running operation has delivered its result, so nothing it uses is left behind.
TEST_F(KopiaEngineTest, ClosingOrDroppingTheSessionWaitsForItsOperations) {
  struct Case {
    const char* name;
    bool close;  // else the last reference is dropped
  };
  static constexpr Case kCases[] = {{"close", true}, {"drop", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = Connected();
    auto ctx = Context::Background().WithCancel();
    auto streams = StartHungBackup(*s, ctx);
    // Cancelled but not waited for, so the operation may still be winding down when the session is
    // closed or dropped.
    ctx.Cancel();
    if (c.close) {
      ASSERT_TRUE(s->Close().has_value());
    } else {
      s.reset();
    }
    // Checked without waiting. If Close or the destructor returned before the operation was done,
    // the channel could still be open here and TryRecv could find nothing.
    EXPECT_TRUE(streams.Result->Closed());
    auto r = streams.Result->TryRecv();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->Err.has_value());
  }
}

TEST_F(KopiaEngineTest, ListSnapshotsNewestFirstWithoutCheckpoints) {
  auto s = Connected();
  // The entries are not in order of time, and the newest one, "d", is a checkpoint. "b" has a
  // fraction of nine digits in its start time, which has to be parsed and sorted like the others.
  json list =
      json::array({snapshotJSON("a", "2024-05-01T10:00:00Z", {{"tag:fh-client", "pc-1"}, {"tag:fh-source", "Docs"}}),
                   snapshotJSON("b", "2024-05-03T10:00:00.123456789Z",
                                {{"tag:fh-client", "pc-2"}, {"tag:fh-source", "Docs"}, {"tag:fh-source-id", "src-1"}}),
                   snapshotJSON("c", "2024-05-02T10:00:00Z", {{"tag:fh-client", "pc-1"}, {"tag:fh-source", "Pics"}}),
                   snapshotJSON("d", "2024-05-04T10:00:00Z", json::object(), 10, true)});
  On({"snapshot", "list"}, {{"stdout", list.dump()}});
  struct Case {
    const char* name;
    SourceFilter filter;
    std::vector<std::string> ids;
  };
  // An empty field in the filter matches everything, and the fields that are given must all match:
  // "Docs" alone finds both clients, while together with "pc-1" it leaves only "a".
  const Case cases[] = {
      {"everything, newest first, no checkpoint", {}, {"b", "c", "a"}},
      {"only a source name: every client", {.SourceName = "Docs"}, {"b", "a"}},
      {"client and source", {.ClientID = "pc-1", .SourceName = "Docs"}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = s->ListSnapshots(Context::Background(), c.filter);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> ids;
    for (const auto& x : *got) ids.push_back(x.ID);
    EXPECT_EQ(ids, c.ids);
  }
  // Without a filter the order is b, c, a, so index 0 is "b" and index 2 is "a".
  auto all = *s->ListSnapshots(Context::Background(), {});
  EXPECT_EQ(all[0].SourceID, "src-1");
  EXPECT_EQ(all[2].SourceID, "") << "no source-identifier tag";
  EXPECT_EQ(all[2].ClientID, "pc-1");
  // The root entry's size; the total under stats would be 20.
  EXPECT_EQ(all[2].SizeBytes, 10);
  EXPECT_EQ(all[2].FileCount, 4);

  rules_.clear();
  // Valid JSON, but an object where a list is expected. It has to be an error and not an empty
  // list, which would read as "no backups".
  On({"snapshot", "list"}, {{"stdout", "{}"}});
  auto bad = s->ListSnapshots(Context::Background(), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("parse snapshot list: ")) << bad.error().message();
}

std::string lsLine(const std::string& name, int64_t size = 7) {
  return fmt::format("-rw-r--r-- {:>12} 2024-05-01 10:00:00 UTC {:<34} {}", size, "Ixxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                     name);
}

TEST_F(KopiaEngineTest, BrowseListsOneFolderOfASnapshot) {
  auto s = Connected();
  OnSnapshot(snapshotJSON("s1", "2024-05-01T10:00:00Z", json::object()));
  // Three lines that test the parser: two spaces inside a name have to be kept, a trailing slash
  // marks a folder, and a line that does not fit the columns is skipped without failing the
  // listing.
  On({"ls"}, {{"stdout", lsLine("My  File.txt") + "\n" + lsLine("Sub/", 0) + "\ngarbage\n"}});
  // The slashes around the folder are trimmed before it is joined to the snapshot's identifier,
  // giving "s1/Documents". Kopia prints names relative to that folder, so the entries get
  // "Documents/" put back in front.
  auto entries = s->Browse(Context::Background(), "s1", "/Documents/");
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  EXPECT_EQ(*entries, (std::vector<core::DirEntry>{{.Path = "Documents/My  File.txt", .Size = 7},
                                                   {.Path = "Documents/Sub", .IsDir = true}}));
  EXPECT_EQ(CallArgs().back(), (Args{"ls", "-l", "--no-error-summary", "s1/Documents"}));
  // An empty path means the top folder, and the identifier then stands alone without a slash.
  ASSERT_TRUE(s->Browse(Context::Background(), "s1", "").has_value());
  EXPECT_EQ(CallArgs().back(), (Args{"ls", "-l", "--no-error-summary", "s1"}));

  // The scripted listing holds just "s1", so this identifier cannot be resolved.
  auto missing = s->Browse(Context::Background(), "nope", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "kopia: snapshot \"nope\" not found");
}

TEST_F(KopiaEngineTest, SearchStopsKopiaOneMatchPastTheLimit) {
  auto s = Connected();
  OnSnapshot(snapshotJSON("s1", "2024-05-01T10:00:00Z", json::object()));
  struct Case {
    const char* name;
    int matches;
    int limit;
    size_t want;
    bool truncated;
  };
  // A limit of 0 stands for the default of 200. Reading one match past the limit is what tells
  // "exactly 200" from "more than 200": with 201 matches the search returns 200 and marks them as
  // truncated.
  static constexpr Case kCases[] = {
      {"exactly the limit", 200, 0, 200, false},
      {"one more than the limit", 201, 0, 200, true},
      {"far more, Kopia still running", 100000, 5, 5, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The first three rules are the connect rule from Connected() and the two from OnSnapshot().
    // Another rule added before this loop would shift what is kept.
    rules_.erase(rules_.begin() + 3, rules_.end());  // keep connect and the snapshot
    // Kopia prints the matches and then keeps running: only stopping it ends the search.
    On({"ls", "-l", "-r"}, {{"stdout", lsLine("skip.bin") + "\n"},
                            {"lines", {{"count", c.matches}, {"text", lsLine("dir/Report {i}.txt")}}},
                            {"hang", c.truncated}});
    // "report" has to find "Report", so the case of letters is ignored, and "skip.bin" is left
    // out.
    auto r = s->Search(Context::Background(), {.SnapshotID = "s1", .Query = "report", .Limit = c.limit});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Entries.size(), c.want);
    EXPECT_EQ(r->Truncated, c.truncated);
    EXPECT_EQ(r->Entries.front().Path, "dir/Report 0.txt");
  }
  EXPECT_EQ(CallArgs().back(), (Args{"ls", "-l", "-r", "--no-error-summary", "s1"}));

  ClearCalls();
  // The blanks are trimmed first, which leaves one letter, too short for a search. The answer is
  // an empty success rather than an error.
  auto one = s->Search(Context::Background(), {.SnapshotID = "s1", .Query = " r "});
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->Entries.empty());
  EXPECT_TRUE(Calls().empty()) << "a one-letter query runs nothing";
}

TEST_F(KopiaEngineTest, SearchFailsOnOverlongLines) {
  auto s = Connected();
  OnSnapshot(snapshotJSON("s1", "2024-05-01T10:00:00Z", json::object()));
  On({"ls", "-l", "-r"}, {{"stdout", std::string(300 * 1024, 'x') + "\n"}, {"hang", true}});
  auto r = s->Search(Context::Background(), {.SnapshotID = "s1", .Query = "xx"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("token too long"), std::string::npos);
}

TEST_F(KopiaEngineTest, VerifyReportsWithoutFailing) {
  auto s = Connected();
  // Three answers, used in this order by the three calls below: a success with a count, a failure,
  // and a success without a count.
  On({"snapshot", "verify"}, json::array({{{"stderr", "Finished processing 1234 objects.\n"}},
                                          {{"stderr", "ERROR: 2 errors\n"}, {"exit", 1}},
                                          {{"stdout", "ok\n"}}}));
  // A share of 0.025 is 2.5 percent, and the command line expects the whole number 3.
  auto ok = s->Verify(Context::Background(), {.Sample = 0.025});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->OK);
  EXPECT_EQ(ok->Checked, 1234);
  EXPECT_EQ(CallArgs().back(), (Args{"snapshot", "verify", "--verify-files-percent=3"}));
  auto bad = s->Verify(Context::Background(), {.Sample = 1});
  // Verification that finds errors is a successful call with a bad report: the result has a value
  // and OK is false.
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->OK);
  auto none = s->Verify(Context::Background(), {});
  EXPECT_EQ(none->Checked, 1) << "a success with no count reports one";
}

TEST_F(KopiaEngineTest, MaintenanceRunsFullOnlyForGarbageCollection) {
  auto s = Connected();
  // An empty request runs plain maintenance, without "--full".
  ASSERT_TRUE(s->Maintenance(Context::Background(), {}).has_value());
  ASSERT_TRUE(s->Maintenance(Context::Background(), {.GarbageCollect = true}).has_value());
  EXPECT_EQ(CallArgs(), (std::vector<Args>{{"maintenance", "run"}, {"maintenance", "run", "--full"}}));
}

// Adds a connected session, one snapshot and a restore that succeeds to the fixture above. A test
// that needs another size or another answer empties rules_ and scripts the commands again; the
// session in s_ stays connected, as the connection file is on disk already.
class KopiaRestoreTest : public KopiaEngineTest {
 protected:
  std::shared_ptr<Session> s_;
  // Replaces the base SetUp without calling it, so these tests have neither the source folders nor
  // the repository's blobs. Restoring here needs nothing but the scripted answers.
  void SetUp() override {
    s_ = Connected();
    OnSnapshot(snapshotJSON("s1", "2024-05-01T10:00:00Z", json::object(), 100));
    On({"restore"}, {{"stderr", "Processed 1 (50 B) of 2 (100 B) (50.0%) remaining 1s.\r"}});
  }
  // The restore commands alone, without the listings that the engine runs to prepare them. In each
  // of them argument 5 is the source inside the snapshot and argument 6 the target, which the
  // tests below pick out by index.
  std::vector<Args> restores() {
    std::vector<Args> out;
    for (auto& a : CallArgs()) {
      if (a[0] == "restore") out.push_back(a);
    }
    return out;
  }
};

TEST_F(KopiaRestoreTest, OverwriteOfAWholeSnapshotIsOneCommand) {
  // Kopia's automatic mode would take a target ending in .zip for an archive to write. The
  // "--mode=local" in the expected command has it written as ordinary files.
  auto target = dir_ / "out.zip";
  auto r = Wait(s_->Restore(Context::Background(), {.SnapshotID = "s1", .Target = target.string()}));
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  EXPECT_EQ(r.SnapshotID, "s1");
  EXPECT_EQ(restores(), (std::vector<Args>{{"restore", "--progress", "--progress-update-interval=1s", "--mode=local",
                                            "--write-files-atomically", "s1", target.string()}}));
}

TEST_F(KopiaRestoreTest, SkipRestoresOnlyWhatIsMissing) {
  auto target = dir_ / "t";
  dir_.Write("t/keep.txt", "mine");
  dir_.Write("t/docs/a.txt", "mine");
  // keep.txt and docs/a.txt exist in the target already. Of the rest, new.txt and docs/b.txt are
  // restored one by one, and fresh/x.txt is covered by its missing folder, which makes three
  // commands.
  On({"ls", "-l", "-r"}, {{"stdout", lsLine("keep.txt") + "\n" + lsLine("new.txt") + "\n" + lsLine("docs/", 0) + "\n" +
                                         lsLine("docs/a.txt") + "\n" + lsLine("docs/b.txt") + "\n" +
                                         lsLine("fresh/", 0) + "\n" + lsLine("fresh/x.txt") + "\n"}});
  auto r = Wait(s_->Restore(Context::Background(),
                            {.SnapshotID = "s1", .Target = target.string(), .Conflict = ConflictPolicy::kSkip}));
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  auto got = restores();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0][5], "s1/new.txt");
  EXPECT_EQ(got[1][5], "s1/docs/b.txt");
  EXPECT_EQ(got[2][5], "s1/fresh") << "a missing folder is one action";
  EXPECT_EQ(got[2][6], (target / "fresh").string());
  // What was left out is reported with its reason, not hidden behind a success.
  EXPECT_EQ(r.SkippedCount, 2);
  EXPECT_EQ(r.Skipped, (std::vector<SkippedFile>{
                           {(target / "keep.txt").string(), "already exists; the file that was there is kept"},
                           {(target / "docs" / "a.txt").string(), "already exists; the file that was there is kept"},
                       }));

  // Keep-both writes beside the existing files.
  ClearCalls();
  // The first free name is taken by an older copy, so the restored file has to become "keep
  // (restored 2).txt" instead of replacing it.
  dir_.Write("t/keep (restored).txt", "older copy");
  r = Wait(s_->Restore(
      Context::Background(),
      {.SnapshotID = "s1", .Select = {"keep.txt"}, .Target = target.string(), .Conflict = ConflictPolicy::kKeepBoth}));
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  got = restores();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][5], "s1/keep.txt");
  EXPECT_EQ(got[0][6], (target / "keep (restored 2).txt").string());
}

TEST_F(KopiaRestoreTest, TooManySeparateItemsGoStaged) {
  auto target = dir_ / "t";
  dir_.Write("t/existing.txt", "x");
  // 25 missing files among 10,000 listed entries: over the allowance of 20.
  On({"ls", "-l", "-r"}, {{"lines", {{"count", 25}, {"text", lsLine("new{i}.txt")}}}});
  auto r = Wait(s_->Restore(Context::Background(),
                            {.SnapshotID = "s1", .Target = target.string(), .Conflict = ConflictPolicy::kSkip}));
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  // Instead of 25 commands the whole snapshot is restored once, into a staging folder whose name
  // starts with ".fh-restore-".
  auto got = restores();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][5], "s1");
  EXPECT_TRUE(std::filesystem::path(got[0][6]).filename().string().starts_with(".fh-restore-")) << got[0][6];
  // Looks in the folder that holds the target. The staging folder has to be gone by the time the
  // result has been delivered.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".fh-restore-")) << "staging folder left behind";
  }
}

TEST_F(KopiaRestoreTest, AFailedRestoreSaysHowMuchWasRestored) {
  rules_.clear();
  OnSnapshot(snapshotJSON("s1", "2024-05-01T10:00:00Z", json::object(), 90));
  // The last progress line before the failure is all that tells how far Kopia got: 3 files and 30
  // bytes, not the planned 9 files and 90 bytes.
  On({"restore"}, {{"stderr", "Processed 3 (30 B) of 9 (90 B) (33.3%) remaining 2s.\r"}, {"exit", 1}});
  std::vector<Progress> progress;
  auto r = Wait(s_->Restore(Context::Background(), {.SnapshotID = "s1", .Target = (dir_ / "t").string()}));
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->message().starts_with("restored 3 files (30 B) before the restore stopped: ")) << r.Err->message();
  EXPECT_EQ(r.FilesNew, 3);
  EXPECT_EQ(r.BytesScanned, 30);
}

TEST_F(KopiaRestoreTest, FailuresCarryTheClassOfWhatKopiaReported) {
  struct Case {
    const char* stderrText;
    const char* cls;
    const char* errEnd;
  };
  // Each text of standard error is paired with the class it must lead to and the end of the
  // message. A full disk is recognised in its Unix and its Windows wording, and the storage's HTTP
  // status 507, Insufficient Storage, counts as capacity too.
  static constexpr Case kCases[] = {
      {"ERROR write /t/a.bin: no space left on device\n", "capacity", ": the disk is full"},
      {"ERROR write D:\\t\\a.bin: There is not enough space on the disk.\r\n", "capacity", ": the disk is full"},
      {"ERROR error reading pack: PUT /repo/p1: 507\n", "capacity", ": 507"},
      {"ERROR dial tcp 10.0.0.5:443: connect: connection refused\n", "unreachable", ": connection refused"},
      {"ERROR open repository: invalid repository password\n", "permanent", ": invalid repository password"},
      {"ERROR read: connection reset by peer\n", "transient", ": connection reset by peer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stderrText);
    // The class has to come from this case's text alone, so the previous answer is removed.
    rules_.clear();
    OnSnapshot(snapshotJSON("s1", "2024-05-01T10:00:00Z", json::object(), 100));
    On({"restore"}, {{"stderr", c.stderrText}, {"exit", 1}});
    auto r = Wait(s_->Restore(Context::Background(), {.SnapshotID = "s1", .Target = (dir_ / "t").string()}));
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.ErrClass.str(), c.cls);
    // None of these texts contains a progress line, so the count of restored files is zero.
    EXPECT_TRUE(r.Err->message().starts_with("restored 0 files (0 B) before the restore stopped: "))
        << r.Err->message();
    EXPECT_TRUE(r.Err->message().ends_with(c.errEnd)) << r.Err->message();
  }
}

TEST_F(KopiaRestoreTest, RefusesWhenTheDriveLacksRoom) {
  rules_.clear();
  // Close to the largest int64 value, about 9.22e18, so adding to it carelessly or doubling it
  // would overflow. No real drive has this much room, which makes the refusal independent of the
  // machine running the test.
  OnSnapshot(snapshotJSON("s1", "2024-05-01T10:00:00Z", json::object(), 9'000'000'000'000'000'000));
  auto r = Wait(s_->Restore(Context::Background(), {.SnapshotID = "s1", .Target = (dir_ / "new").string()}));
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.ErrClass.str(), "capacity");
  EXPECT_TRUE(r.Err->message().starts_with("there is not enough room to restore into ")) << r.Err->message();
  EXPECT_NE(r.Err->message().find("this needs about 9.0 EB"), std::string::npos);
  // The room is checked before Kopia starts, so nothing has been written when the restore is
  // refused.
  EXPECT_TRUE(restores().empty());
}

TEST_F(KopiaRestoreTest, RejectsSelectionsThatAreEmptyOrClimbOut) {
  struct Case {
    const char* name;
    std::vector<std::string> select;
    const char* err;
  };
  // Slashes and backslashes both separate folders, so the first selection has no names left;
  // without the error it could pass for a selection of everything. In the second one ".." goes up
  // twice from a depth of one and ends above the snapshot's top.
  const Case cases[] = {
      {"only slashes and empty strings", {"/", "", "\\\\"}, "kopia: selection contained no valid paths"},
      {"climbs out of the target", {"a/../../etc"}, "kopia: selection path \"a/../../etc\" leaves the snapshot"},
      {"unknown snapshot", {}, "kopia: snapshot \"zz\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty selection means the whole snapshot and would be valid, so that case uses an unknown
    // identifier to fail.
    RestoreRequest req{
        .SnapshotID = c.select.empty() ? "zz" : "s1", .Select = c.select, .Target = (dir_ / "t").string()};
    auto r = Wait(s_->Restore(Context::Background(), req));
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.Err->message(), c.err);
    EXPECT_EQ(r.ErrClass.str(), "transient");
  }
  EXPECT_TRUE(restores().empty());
}

// WebDAV storage on a loopback port, standing in for the bridge and the server behind it: it
// answers each listing of the top folder with the next of its listings (the last one again
// once they run out) and records how it was asked.
class DavStub {
 public:
  // Binds to port 0, so the system picks a free port and tests can run side by side. The socket is
  // listening before the thread starts, so a request sent straight after construction waits in the
  // queue instead of being refused.
  DavStub() {
    namespace asio = boost::asio;
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::jthread([this] { serve(); });
  }
  ~DavStub() {
    // Set before the connection below is made. The thread checks it right after accept returns, so
    // in the other order it could miss the flag and wait in accept again, and join would not
    // return.
    stopping_ = true;
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket wake(ioc_);
    wake.connect(acceptor_.local_endpoint(), ignored);  // ends the accept
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  // Starts a new case: the listings begin at the first again and the requests of the case before
  // are forgotten.
  void Answer(std::vector<std::string> listings) {
    std::lock_guard lock(mu_);
    listings_ = std::move(listings);
    next_ = 0;
    asked_.clear();
  }
  // "METHOD target depth authorization" of every request.
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    // Serves one connection at a time, with one request on each. A connection that cannot be read
    // is dropped and the loop goes on, so a broken client does not end the stub.
    for (;;) {
      boost::system::error_code ec;
      auto sock = acceptor_.accept(ec);
      if (stopping_) return;
      if (ec) continue;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(sock, buf, req, ec);
      if (ec) continue;
      // Anything but the top folder gets this 404, and so does the top folder while no listings
      // are set.
      http::response<http::string_body> res{http::status::not_found, 11};
      {
        std::lock_guard lock(mu_);
        asked_.push_back(fmt::format("{} {} {} {}", std::string(req.method_string()), std::string(req.target()),
                                     std::string(req["Depth"]), std::string(req[http::field::authorization])));
        if (req.target() == "/" && !listings_.empty()) {
          res.result(http::status::multi_status);
          // With two listings the requests get number 0, then 1, then 1 again. The index is held
          // at the last entry, so extra requests do not run past the end.
          res.body() = listings_[std::min(next_++, listings_.size() - 1)];
        }
      }
      // Each connection carries one request, so the client has to be told not to send another on
      // it. prepare_payload then sets the length of the body, which the client needs to know where
      // it ends.
      res.keep_alive(false);
      res.prepare_payload();
      http::write(sock, res, ec);
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> stopping_ = false;
  std::mutex mu_;
  std::vector<std::string> listings_;  // under mu_
  size_t next_ = 0;                    // under mu_
  std::vector<std::string> asked_;     // under mu_
  std::jthread thread_;                // last: stops before the members it uses go
};

// A flat listing of the top folder holding blobs of these names and lengths.
std::string topListing(const std::vector<std::pair<std::string, int64_t>>& blobs) {
  // The first entry is the folder itself, marked as a collection and without a length, as a WebDAV
  // server includes it in a listing of depth 1. It must not be counted as a blob.
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><D:multistatus xmlns:D="DAV:"><D:response>)"
                    R"(<D:href>/repo/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>)"
                    R"(</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>)";
  for (const auto& [name, len] : blobs) {
    // Names go into the XML as they are, so they must not contain characters such as "&" or "<".
    xml += fmt::format(R"(<D:response><D:href>/repo/{}</D:href><D:propstat><D:prop><D:getcontentlength>{})"
                       R"(</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>)"
                       R"(</D:response>)",
                       name, len);
  }
  return xml + "</D:multistatus>";
}

TEST_F(KopiaEngineTest, WebdavBackupMeasuresTheStorageByListingItThroughTheBridge) {
  DavStub storage;
  auto web = Engine::New(FH_FAKE_KOPIA, dir_.path().string(), "");
  web->SetBridgeStarter([&](const BridgeConfig&) -> fh::Result<std::shared_ptr<Bridge>> {
    // The engine takes the stub for its bridge because of this port, so its own requests to the
    // storage end up there.
    return std::shared_ptr<Bridge>(std::make_shared<FakeBridge>(storage.Port()));
  });
  On({"repository", "connect"}, {{"touchConfig", true}});
  auto s =
      web->Connect(Context::Background(), "pass",
                   {.URL = "https://nas/repo", .CACertPEM = "pem", .WebdavUser = "backup", .WebdavPassword = "s3cret"});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  On({"snapshot", "create"}, {{"stdout", snapshotJSON("s1", "2024-05-01T10:00:00Z", json::object()).dump()}});
  // What Kopia answers when the engine falls back on it. The sizes add up to 100 before and after
  // the snapshot alike, so the upload then comes out as 0, and the marker blob in the list lets
  // the backup go on.
  On({"blob", "list"}, {{"stdout", R"([{"id":"kopia.repository","length":40},{"id":"p1","length":60}])"}});
  const std::string before = topListing({{"kopia.repository.f", 100}, {"p1.f", 900}});
  struct Case {
    const char* name;
    std::vector<std::string> listings;  // the top folder's, before and after the snapshot
    bool kopiaLists;                    // whether Kopia's blob list was asked instead
    int64_t uploaded;
  };
  // In the first case the storage grows from 1000 to 1250 bytes, which gives 250. In the second
  // the listing lacks the marker blob, but the repository is not declared missing on that alone:
  // Kopia's list has the marker, so the backup succeeds. The third is XML that breaks off after
  // its first tag.
  const Case cases[] = {
      {"the listings tell the growth",
       {before, topListing({{"kopia.repository.f", 100}, {"p1.f", 900}, {"p2.f", 250}})},
       false,
       250},
      {"a listing without the marker blob is checked with Kopia", {topListing({{"p1.f", 900}})}, true, 0},
      {"an unreadable listing is replaced by Kopia's", {"<D:multistatus xmlns:D=\"DAV:\">"}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage.Answer(c.listings);
    ClearCalls();
    auto r = Wait((*s)->Backup(Context::Background(), {.Root = data_}));
    ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
    EXPECT_EQ(r.BytesUploaded, c.uploaded);
    auto calls = CallArgs();
    // Shows which of the two ways the storage was measured, as the number of bytes alone would
    // not.
    bool kopiaListed = std::find(calls.begin(), calls.end(), Args{"blob", "list", "--json"}) != calls.end();
    EXPECT_EQ(kopiaListed, c.kopiaLists);
    // The storage is asked with Kopia's own credentials, as Basic authentication of "backup:s3cret".
    auto asked = storage.Asked();
    // Guards the loop below, which would pass without checking anything if no request had been
    // recorded.
    ASSERT_FALSE(asked.empty());
    for (const auto& a : asked) EXPECT_EQ(a, "PROPFIND / 1 Basic YmFja3VwOnMzY3JldA==");
  }
  (void)(*s)->Close();
}

// Kopia goes on hashing and counting while the storage refuses every request; its lines are
// marked then, so that the run's stall watch does not take them for progress.
TEST_F(KopiaEngineTest, ProgressPrintedWhileTheStorageFailsIsMarked) {
  DavStub storage;
  // Shared with the engine but also kept here, so that the test can switch "failing" between the
  // two backups of one session.
  auto bridge = std::make_shared<FakeBridge>(storage.Port());
  auto web = Engine::New(FH_FAKE_KOPIA, dir_.path().string(), "");
  web->SetBridgeStarter([&](const BridgeConfig&) -> fh::Result<std::shared_ptr<Bridge>> { return bridge; });
  On({"repository", "connect"}, {{"touchConfig", true}});
  auto s = web->Connect(Context::Background(), "pass", {.URL = "https://nas/repo", .CACertPEM = "pem"});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  On({"snapshot", "create"},
     {{"stdout", snapshotJSON("s1", "2024-05-01T10:00:00Z", json::object()).dump()},
      {"stderr", " | 1 hashing, 2 hashed (1.5 GB), 0 cached (0 B), uploaded 800.2 MB, estimating...\r\n"}});
  const std::string listing = topListing({{"kopia.repository.f", 100}});
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the storage fails" : "the storage answers");
    bridge->failing = failing;
    // The storage does not grow, and the marker blob is present in both listings, so the measuring
    // itself succeeds in both rounds. The flag on the bridge is all that differs.
    storage.Answer({listing, listing});
    std::vector<Progress> progress;
    auto r = Wait((*s)->Backup(Context::Background(), {.Root = data_}), &progress);
    ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
    // Skips entries that carry no bytes and finds the one made from Kopia's line.
    auto line = std::find_if(progress.begin(), progress.end(), [](const Progress& p) { return p.BytesDone > 0; });
    ASSERT_NE(line, progress.end());
    EXPECT_EQ(line->StorageFailing, failing);
    // 800.2 MB in decimal units. The figure is passed on unchanged while the storage fails; only
    // the mark beside it differs.
    EXPECT_EQ(line->BytesUploaded, 800'200'000);
  }
  (void)(*s)->Close();
}

}  // namespace
}  // namespace fh::engine::kopia
