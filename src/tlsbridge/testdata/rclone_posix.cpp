#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "tlsbridge/testdata/rclone.h"

extern char** environ;

namespace fh::tlsbridge::testdata {
namespace {

bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class PosixRclone final : public RcloneServer {
 public:
  PosixRclone(pid_t pid, int port) : pid_(pid), port_(port) {}
  ~PosixRclone() override { Stop(); }
  int Port() const override { return port_; }
  void Stop() override {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
  int port_;
};

}  // namespace

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::unique_ptr<RcloneServer> StartRclone(const std::filesystem::path& root, const std::filesystem::path& workDir,
                                          const KeyPair& server, const std::string& clientCaPEM, std::string& whyNot) {
  std::filesystem::create_directories(workDir);
  auto cert = workDir / "server.pem", key = workDir / "server.key", ca = workDir / "client-ca.pem";
  writeFile(cert, server.certPEM);
  writeFile(key, server.keyPEM);
  writeFile(ca, clientCaPEM);
  std::string log = (workDir / "rclone.log").string();

  // A port picked here may be taken before rclone binds it; a second port usually succeeds.
  for (int tries = 0; tries < 3; ++tries) {
    int port = FreePort();
    std::vector<std::string> args = {
        "rclone",   "serve",       "webdav", root.string(), "--addr",      "127.0.0.1:" + std::to_string(port),
        "--cert",   cert.string(), "--key",  key.string(),  "--client-ca", ca.string(),
        "--config", "/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "rclone", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      whyNot = "cannot start rclone (is it installed?)";
      return nullptr;
    }
    auto srv = std::make_unique<PosixRclone>(pid, port);
    // rclone needs a moment to listen; poll its port and watch that it has not quit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (canConnect(port)) return srv;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    srv->Stop();
  }
  whyNot = "rclone did not start; see " + log;
  return nullptr;
}

}  // namespace fh::tlsbridge::testdata
