// The fhagent program as a person or systemd starts it: flags, configuration errors,
// the unconfigured start, console and service modes, the log file and crash reporting.
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace fh {
namespace {

using namespace std::chrono_literals;

// fhagent with `args`, its standard output and error going to files, in the test's environment plus `env`.
testing::ChildOptions agentWith(const testing::TempDir& dir, std::vector<std::string> args,
                                std::vector<std::string> env) {
  args.insert(args.begin(), FH_AGENT_PATH);
  return testing::ChildOptions{.argv = std::move(args),
                               .dir = dir.path(),
                               .out = dir / "stdout.txt",
                               .err = dir / "stderr.txt",
                               .env = std::move(env)};
}

// Polls until `cond` holds; the agent's start-up is an outside event, not a timer.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  return testing::Eventually(cond, limit);
}

std::string readOr(const std::filesystem::path& p) {
  return ReadFile(p).value_or("");
}

std::string validConfig(const testing::TempDir& dir) {
  return R"({"repoBaseDir":")" + (dir / "repo").string() + R"(","stateDB":")" + (dir / "state" / "state.db").string() +
         R"("})";
}

TEST(Fhagent, VersionPrintsOneLineAlsoWithABrokenConfig) {
  testing::TempDir dir;
  dir.Write("fernhollow-agent.json", "{broken");
  for (const char* flag : {"-version", "--version"}) {
    SCOPED_TRACE(flag);
    testing::Child a(agentWith(dir, {flag}, {}));
    EXPECT_EQ(a.Wait(30s), 0);
    EXPECT_TRUE(std::regex_match(
        a.Out(), std::regex(R"(Fernhollow agent \d+\.\d+\.\d+( \(commit [0-9a-f]{1,12}(, modified)?\))?\n)")))
        << a.Out();
  }
}

TEST(Fhagent, InvalidConfigurationEndsWithStatusOneAndThePointer) {
  struct Case {
    const char* name;
    const char* content;
    const char* message;
  };
  const Case cases[] = {
      {"no repo", R"({"stateDB":"/s"})", "fhagent: config: repoBaseDir is required (see configs/agent.example.json)\n"},
      {"two paths",
       R"({"repoBaseDir":"/r","stateDB":"/s","sources":[{"id":"docs","name":"D","paths":["/a","/b"],"schedule":{"cron":"* * * * *"}}]})",
       "fhagent: config: source \"docs\": a source backs up a single path, got 2; define a separate source per path "
       "(see configs/agent.example.json)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.Write("agent.json", c.content);
    testing::Child a(agentWith(dir, {"-config", "agent.json"}, {}));
    EXPECT_EQ(a.Wait(30s), 1);
    EXPECT_EQ(a.Err(), c.message);
  }
}

TEST(Fhagent, UnknownFlagExitsTwoWithTheFlagList) {
  testing::TempDir dir;
  testing::Child a(agentWith(dir, {"-frobnicate"}, {}));
  EXPECT_EQ(a.Wait(30s), 2);
  EXPECT_TRUE(a.Err().starts_with("flag provided but not defined: -frobnicate\nUsage of ")) << a.Err();
  EXPECT_NE(a.Err().find("  -config string\n"), std::string::npos);
  EXPECT_NE(a.Err().find("  -version\n"), std::string::npos);
}

TEST(Fhagent, MissingConfigurationStartsUnconfiguredUntilTerminated) {
  testing::TempDir dir;
  testing::Child a(agentWith(dir, {"-config", "absent.json"}, {"FERNHOLLOW_DATA_DIR=" + (dir / "data").string()}));
  auto log = dir / "data" / "logs" / "agent.log";
  ASSERT_TRUE(eventually([&] { return readOr(log).find("starting:") != std::string::npos; })) << a.Err();
  EXPECT_NE(a.Err().find("Fernhollow: no config at absent.json \xE2\x80\x94 starting unconfigured; set this machine up "
                         "from the console\n"),
            std::string::npos)
      << a.Err();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(30s), 0) << a.Err();
  std::string text = readOr(log);
  // The file's one format in a console as under a service: zoned time, process id, text.
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d \[\d+\] Fernhollow agent .* starting: repo=.*/data/repo state=.*/data/state\.db sources=0\n)")))
      << text;
  EXPECT_NE(text.find(" Fernhollow agent stopped\n"), std::string::npos) << text;
}

TEST(Fhagent, InterruptStopsTheConsoleRunCleanly) {
  testing::TempDir dir;
  dir.Write("agent.json", validConfig(dir));
  testing::Child a(agentWith(dir, {"-config", "agent.json"}, {}));
  auto log = dir / "state" / "logs" / "agent.log";
  ASSERT_TRUE(eventually([&] { return readOr(log).find("starting:") != std::string::npos; })) << a.Err();
  a.Signal(SIGINT);
  EXPECT_EQ(a.Wait(30s), 0);
  EXPECT_NE(readOr(log).find("Fernhollow agent stopped"), std::string::npos);
  EXPECT_EQ(readOr(log).find("does not know"), std::string::npos) << "every key of a valid configuration is read";
}

// A misspelt key reads as a setting left out: the agent starts as before, and its log names the
// key and where it stands, so that the person who wrote "sorces" learns why nothing is backed up.
TEST(Fhagent, MisspeltSettingsAreNamedInTheLog) {
  testing::TempDir dir;
  std::string config = validConfig(dir);
  config.insert(config.size() - 1, R"(,"sorces":[{"id":"docs","paths":["/tmp"]}],"console":{"adr":"x"})");
  dir.Write("agent.json", config);
  testing::Child a(agentWith(dir, {"-config", "agent.json"}, {}));
  auto log = dir / "state" / "logs" / "agent.log";
  ASSERT_TRUE(eventually([&] { return readOr(log).find("starting:") != std::string::npos; })) << a.Err();
  a.Signal(SIGINT);
  EXPECT_EQ(a.Wait(30s), 0);
  EXPECT_NE(readOr(log).find("agent.json has settings this agent does not know, which it ignores: \"sorces\", "
                             "\"console.adr\"; check their spelling"),
            std::string::npos)
      << readOr(log);
}

// Started from a shell with the usual open umask, the agent's database and logs must still be
// unreadable to other users.
TEST(Fhagent, FilesItWritesAreOwnerOnlyWhateverTheShellUmask) {
  testing::TempDir dir;
  dir.Write("agent.json", validConfig(dir));
  mode_t previous = ::umask(022);
  testing::Child a(agentWith(dir, {"-config", "agent.json"},
                             {"PATH=" FH_KOPIA_DIR ":/usr/bin:/bin", "FERNHOLLOW_KEY_DIR=" + (dir / "keys").string(),
                              "FERNHOLLOW_PASSPHRASE=umask test passphrase"}));
  ::umask(previous);
  auto log = dir / "state" / "logs" / "agent.log";
  auto db = dir / "state" / "state.db";
  ASSERT_TRUE(eventually(
      [&] { return readOr(log).find("starting:") != std::string::npos && std::filesystem::exists(db); }, 60s))
      << a.Err() << readOr(log);
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(30s), 0) << a.Err();
  for (const auto& p : {db, log, dir / "state" / "logs"}) {
    SCOPED_TRACE(p.string());
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 0777);
  }
}

// A datagram socket that plays systemd's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& p) : path_(p) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~NotifySocket() { ::close(fd_); }
  // Everything received so far, each message on a line.
  std::string Drain() {
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      got_ += std::string(buf, static_cast<size_t>(n)) + "\n";
    return got_;
  }

 private:
  std::filesystem::path path_;
  int fd_;
  std::string got_;
};

TEST(Fhagent, InvalidConfigurationUnderTheServiceManagerIsLoggedWhereTheServiceLogs) {
  // Nobody reads a service's standard error: the reason goes to the log file of the default
  // data folder (and the system log), and the service ends with status 1.
  testing::TempDir dir;
  dir.Write("agent.json", R"({"stateDB":"/s"})");
  NotifySocket notify(dir / "notify.sock");
  testing::Child a(
      agentWith(dir, {"-config", "agent.json"},
                {"NOTIFY_SOCKET=" + (dir / "notify.sock").string(), "FERNHOLLOW_DATA_DIR=" + (dir / "data").string()}));
  EXPECT_EQ(a.Wait(30s), 1);
  EXPECT_NE(readOr(dir / "data" / "logs" / "agent.log")
                .find("] Fernhollow: cannot start: config: repoBaseDir is required (see configs/agent.example.json)\n"),
            std::string::npos)
      << readOr(dir / "data" / "logs" / "agent.log") << a.Err();
}

TEST(Fhagent, ServiceModeNotifiesAndACrashIsReportedAtTheNextStart) {
  testing::TempDir dir;
  dir.Write("agent.json", validConfig(dir));
  NotifySocket notify(dir / "notify.sock");
  auto logs = dir / "state" / "logs";
  {
    testing::Child a(agentWith(dir, {"-config", "agent.json"}, {"NOTIFY_SOCKET=" + (dir / "notify.sock").string()}));
    ASSERT_TRUE(eventually([&] { return notify.Drain().find("READY=1") != std::string::npos; })) << a.Err();
    ASSERT_TRUE(eventually([&] { return readOr(logs / "agent.log").find("starting:") != std::string::npos; }));
    // The file's own format, as in a console: zoned time, process id, text.
    EXPECT_TRUE(std::regex_search(
        readOr(logs / "agent.log"),
        std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d \[\d+\] Fernhollow agent )")))
        << readOr(logs / "agent.log");
    a.Signal(SIGSEGV);
    EXPECT_EQ(a.Wait(30s), -SIGSEGV);
  }
  EXPECT_NE(readOr(logs / "agent.crash.log").find("fhagent: fatal signal 11"), std::string::npos)
      << readOr(logs / "agent.crash.log");
  {
    testing::Child a(agentWith(dir, {"-config", "agent.json"}, {"NOTIFY_SOCKET=" + (dir / "notify.sock").string()}));
    ASSERT_TRUE(eventually([&] { return readOr(logs / "agent.log").find("ended in a crash") != std::string::npos; }));
    a.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(30s), 0);
    EXPECT_NE(notify.Drain().find("STOPPING=1"), std::string::npos);
  }
  std::string text = readOr(logs / "agent.log");
  EXPECT_NE(text.find("Fernhollow: ERROR the previous run ended in a crash. Its output was saved to " +
                      (logs / "agent.crash.log.previous").string() + ":\n    fhagent: fatal signal 11"),
            std::string::npos)
      << text;
  EXPECT_EQ(readOr(logs / "agent.crash.log"), "") << "this run's crash log starts empty";
}

// A loopback port that stays taken while the object lives.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot hold a loopback port";
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~TakenPort() { ::close(fd_); }
  const std::string& Address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};

TEST(Fhagent, FailuresUnderTheServiceManagerReachTheLogFile) {
  // Nobody reads a service's standard error: a start refused before the log file is open and
  // an agent that ends with an error after the service started both leave their reason in
  // the configuration's agent.log, and the service ends with status 1.
  struct Case {
    const char* name;
    // Sets up the failure; what it returns lives until the agent has ended.
    std::function<std::shared_ptr<void>(testing::TempDir&)> prepare;
    std::function<std::string()> want;
  };
  const Case cases[] = {
      {"the state held by another agent",
       [](testing::TempDir& dir) -> std::shared_ptr<void> {
         dir.Write("agent.json", validConfig(dir));
         std::filesystem::create_directories(dir / "state");
         int fd = ::open((dir / "state" / "state.db.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         std::string pid = std::to_string(::getpid()) + "\n";
         EXPECT_EQ(::write(fd, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
         EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
         return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
       },
       [] {
         return "] Fernhollow: cannot start: another Fernhollow agent is already running with this state (pid " +
                std::to_string(::getpid()) + ")\n";
       }},
      {"an agent error after the service started",
       [](testing::TempDir& dir) -> std::shared_ptr<void> {
         auto port = std::make_shared<TakenPort>();
         std::string cfg = validConfig(dir);
         cfg.pop_back();  // the closing brace
         cfg += R"(,"console":{"addr":")" + port->Address() + R"(","endpointFile":")" +
                (dir / "console.json").string() + R"("}})";
         dir.Write("agent.json", cfg);
         return port;
       },
       [] { return std::string("] Fernhollow service: Fernhollow exited: agent: the console address 127.0.0.1:"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto held = c.prepare(dir);
    NotifySocket notify(dir / "notify.sock");
    testing::Child a(agentWith(dir, {"-config", "agent.json"}, {"NOTIFY_SOCKET=" + (dir / "notify.sock").string()}));
    EXPECT_EQ(a.Wait(30s), 1) << a.Err();
    std::string log = readOr(dir / "state" / "logs" / "agent.log");
    EXPECT_NE(log.find(c.want()), std::string::npos) << log << a.Err();
    EXPECT_NE(notify.Drain().find("READY=1"), std::string::npos) << "the service started before it stopped";
  }
}

TEST(Fhagent, ConsoleLinesOnStandardErrorCarryTheProcessID) {
  // As every line of agent.log does, so both can be matched up; the console's address on
  // standard output keeps the form the tray's scripts and tests read.
  testing::TempDir dir;
  testing::Child a(agentWith(dir, {"-config", "absent.json"}, {"FERNHOLLOW_DATA_DIR=" + (dir / "data").string()}));
  ASSERT_TRUE(eventually([&] { return a.Out().find("Fernhollow console: ") != std::string::npos; })) << a.Err();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(30s), 0) << a.Err();
  std::string err = a.Err();
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[)" + std::to_string(a.Pid()) + R"(\] \S.*)");
  std::istringstream lines(err);
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_GE(count, 2) << "the start and the stop at least: " << err;
  EXPECT_TRUE(std::regex_search(a.Out(),
                                std::regex(R"((^|\n)Fernhollow console: http://127\.0\.0\.1:\d+/\?token=[0-9a-f]+\n)")))
      << a.Out();
}

}  // namespace
}  // namespace fh
