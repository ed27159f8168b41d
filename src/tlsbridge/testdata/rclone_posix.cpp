/*
 * Starts rclone's WebDAV server as a child process and waits until its port accepts connections.
 * StartRclone writes the PEM files, launches the child inside a PosixRclone and polls it; the
 * caller receives that object, whose destructor kills the process. A try that ends without a
 * connection is stopped before the next one begins.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "testing/child.h"
#include "tlsbridge/testdata/rclone.h"

namespace fh::tlsbridge::testdata {
namespace {

bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed TCP connect counts as listening; no TLS handshake is made, so no client
  // certificate is needed here.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class PosixRclone final : public RcloneServer {
 public:
  PosixRclone(const fh::testing::ChildOptions& options, int port) : child_(options), port_(port) {}
  ~PosixRclone() override { Stop(); }
  int Port() const override { return port_; }
  void Stop() override { child_.Kill(); }
  fh::testing::Child& Process() { return child_; }

 private:
  fh::testing::Child child_;
  int port_;
};

}  // namespace

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialiser, so the kernel picks a free one, which getsockname
  // then reads back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::unique_ptr<RcloneServer> StartRclone(const std::filesystem::path& root, const std::filesystem::path& workDir,
                                          const KeyPair& server, const std::string& clientCaPEM, std::string& whyNot,
                                          int fixedPort) {
  std::filesystem::create_directories(workDir);
  auto cert = workDir / "server.pem", key = workDir / "server.key", ca = workDir / "client-ca.pem";
  writeFile(cert, server.certPEM);
  writeFile(key, server.keyPEM);
  writeFile(ca, clientCaPEM);
  const auto log = workDir / "rclone.log";

  // A port picked here may be taken before rclone binds it; a second port usually succeeds.
  for (int tries = 0; tries < (fixedPort != 0 ? 1 : 3); ++tries) {
    const int port = fixedPort != 0 ? fixedPort : FreePort();
    // Appending keeps the output of earlier tries in the log that whyNot points to.
    fh::testing::ChildOptions o{
        .argv = {"rclone", "serve", "webdav", root.string(), "--addr", "127.0.0.1:" + std::to_string(port), "--cert",
                 cert.string(), "--key", key.string(), "--client-ca", ca.string(), "--config", "/dev/null"},
        .out = log,
        .err = log,
        .append = true};
    auto srv = std::make_unique<PosixRclone>(o, port);
    // A program that cannot be launched fails the same way on any port, so this returns at once
    // instead of trying again.
    if (!srv->Process().Started()) {
      whyNot = srv->Process().StartError();
      return nullptr;
    }
    // rclone needs a moment to listen; poll its port and watch that it has not quit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (canConnect(port)) return srv;
      // A zero wait only asks for the state. If rclone has quit, the loop ends early rather than
      // using up the 20 seconds.
      if (srv->Process().Wait(std::chrono::milliseconds(0)) != fh::testing::Child::kStillRunning) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    srv->Stop();
  }
  whyNot = "rclone did not start; see " + log.string();
  return nullptr;
}

}  // namespace fh::tlsbridge::testdata
