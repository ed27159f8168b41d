// The fhagent program as a person or systemd starts it: flags, configuration errors,
// the unconfigured start, console and service modes, the log file and crash reporting.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace fh {
namespace {

using namespace std::chrono_literals;

// A started fhagent with its standard output and error going to files.
class Agent {
 public:
  Agent(const testing::TempDir& dir, std::vector<std::string> args, std::vector<std::string> env)
      : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::chdir(dir.path().c_str());
      for (auto& kv : env) ::putenv(kv.data());
      std::vector<char*> argv;
      std::string prog = FH_AGENT_PATH;
      argv.push_back(prog.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(prog.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Agent() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -signal; fails the test after `limit`.
  int Wait(std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "fhagent did not end in time";
    return -1000;
  }
  std::string Out() const { return ReadFile(out_).value_or(""); }
  std::string Err() const { return ReadFile(err_).value_or(""); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Polls until `cond` holds; the agent's start-up is an outside event, not a timer.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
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
    Agent a(dir, {flag}, {});
    EXPECT_EQ(a.Wait(), 0);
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
    Agent a(dir, {"-config", "agent.json"}, {});
    EXPECT_EQ(a.Wait(), 1);
    EXPECT_EQ(a.Err(), c.message);
  }
}

TEST(Fhagent, UnknownFlagExitsTwoWithTheFlagList) {
  testing::TempDir dir;
  Agent a(dir, {"-frobnicate"}, {});
  EXPECT_EQ(a.Wait(), 2);
  EXPECT_TRUE(a.Err().starts_with("flag provided but not defined: -frobnicate\nUsage of ")) << a.Err();
  EXPECT_NE(a.Err().find("  -config string\n"), std::string::npos);
  EXPECT_NE(a.Err().find("  -version\n"), std::string::npos);
}

TEST(Fhagent, MissingConfigurationStartsUnconfiguredUntilTerminated) {
  testing::TempDir dir;
  Agent a(dir, {"-config", "absent.json"}, {"FERNHOLLOW_DATA_DIR=" + (dir / "data").string()});
  auto log = dir / "data" / "logs" / "agent.log";
  ASSERT_TRUE(eventually([&] { return readOr(log).find("starting:") != std::string::npos; })) << a.Err();
  EXPECT_NE(a.Err().find("Fernhollow: no config at absent.json \xE2\x80\x94 starting unconfigured; set this machine up "
                         "from the console\n"),
            std::string::npos)
      << a.Err();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Err();
  std::string text = readOr(log);
  // Console runs keep the logger's own local date and time on each line.
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Fernhollow agent .* starting: repo=.*/data/repo state=.*/data/state\.db sources=0\n)")))
      << text;
  EXPECT_NE(text.find(" Fernhollow agent stopped\n"), std::string::npos) << text;
}

TEST(Fhagent, InterruptStopsTheConsoleRunCleanly) {
  testing::TempDir dir;
  dir.Write("agent.json", validConfig(dir));
  Agent a(dir, {"-config", "agent.json"}, {});
  auto log = dir / "state" / "logs" / "agent.log";
  ASSERT_TRUE(eventually([&] { return readOr(log).find("starting:") != std::string::npos; })) << a.Err();
  a.Signal(SIGINT);
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_NE(readOr(log).find("Fernhollow agent stopped"), std::string::npos);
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

TEST(Fhagent, ServiceModeNotifiesAndACrashIsReportedAtTheNextStart) {
  testing::TempDir dir;
  dir.Write("agent.json", validConfig(dir));
  NotifySocket notify(dir / "notify.sock");
  auto logs = dir / "state" / "logs";
  {
    Agent a(dir, {"-config", "agent.json"}, {"NOTIFY_SOCKET=" + (dir / "notify.sock").string()});
    ASSERT_TRUE(eventually([&] { return notify.Drain().find("READY=1") != std::string::npos; })) << a.Err();
    ASSERT_TRUE(eventually([&] { return readOr(logs / "agent.log").find("starting:") != std::string::npos; }));
    // Under the service the file stamps lines itself (the logger's own prefix is off).
    EXPECT_TRUE(std::regex_search(readOr(logs / "agent.log"),
                                  std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} Fernhollow agent )")))
        << readOr(logs / "agent.log");
    a.Signal(SIGSEGV);
    EXPECT_EQ(a.Wait(), -SIGSEGV);
  }
  EXPECT_NE(readOr(logs / "agent.crash.log").find("fhagent: fatal signal 11"), std::string::npos)
      << readOr(logs / "agent.crash.log");
  {
    Agent a(dir, {"-config", "agent.json"}, {"NOTIFY_SOCKET=" + (dir / "notify.sock").string()});
    ASSERT_TRUE(eventually([&] { return readOr(logs / "agent.log").find("ended in a crash") != std::string::npos; }));
    a.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_NE(notify.Drain().find("STOPPING=1"), std::string::npos);
  }
  std::string text = readOr(logs / "agent.log");
  EXPECT_NE(text.find("Fernhollow: ERROR the previous run ended in a crash. Its output was saved to " +
                      (logs / "agent.crash.log.previous").string() + ":\nfhagent: fatal signal 11"),
            std::string::npos)
      << text;
  EXPECT_EQ(readOr(logs / "agent.crash.log"), "") << "this run's crash log starts empty";
}

}  // namespace
}  // namespace fh
