// Under Wine the WebDAV test server is the host's rclone: Wine starts a Unix program from a
// Windows one, though without a handle to it, so a small shell wrapper reports rclone's
// state through files. The wrapper runs rclone until its "running" file is deleted, then ends
// it and deletes the "pid" file. On Windows itself there is no rclone to start.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/utf16.h"
#include "tlsbridge/testdata/rclone.h"

namespace fh::tlsbridge::testdata {
namespace {

using WineUnixName = char*(__cdecl*)(const wchar_t*);

// The host path of a Windows path, through Wine's own kernel32 export; empty outside Wine.
std::string unixPath(const std::filesystem::path& p) {
  auto fn = reinterpret_cast<WineUnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (fn == nullptr) return "";
  char* name = fn(std::filesystem::absolute(p).c_str());
  if (name == nullptr) return "";
  std::string out(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

bool canConnect(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  closesocket(s);
  return ok;
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class WineRclone final : public RcloneServer {
 public:
  WineRclone(std::filesystem::path running, std::filesystem::path pid, int port)
      : running_(std::move(running)), pid_(std::move(pid)), port_(port) {}
  ~WineRclone() override { Stop(); }
  int Port() const override { return port_; }
  void Stop() override {
    std::error_code ec;
    if (!std::filesystem::remove(running_, ec)) return;
    // The wrapper polls every 0.1 s; give it five seconds to end rclone.
    for (int i = 0; i < 500 && std::filesystem::exists(pid_, ec); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::filesystem::path running_, pid_;
  int port_;
};

}  // namespace

int FreePort() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

std::unique_ptr<RcloneServer> StartRclone(const std::filesystem::path& root, const std::filesystem::path& workDir,
                                          const KeyPair& server, const std::string& clientCaPEM, std::string& whyNot,
                                          int fixedPort) {
  if (unixPath(workDir.root_path()).empty()) {
    whyNot = "the WebDAV test server is the host's rclone, reachable only under Wine";
    return nullptr;
  }
  std::filesystem::create_directories(workDir);
  auto cert = workDir / "server.pem", key = workDir / "server.key", ca = workDir / "client-ca.pem";
  writeFile(cert, server.certPEM);
  writeFile(key, server.keyPEM);
  writeFile(ca, clientCaPEM);
  auto running = workDir / "rclone.running", pid = workDir / "rclone.pid", script = workDir / "rclone.sh";
  // $1 root, $2 address, $3 cert, $4 key, $5 client CA, $6 running file, $7 pid file, $8 log.
  writeFile(script,
            "rclone serve webdav \"$1\" --addr \"$2\" --cert \"$3\" --key \"$4\" --client-ca \"$5\" --config /dev/null "
            ">>\"$8\" 2>&1 &\n"
            "p=$!\necho $p > \"$7\"\n"
            "while [ -e \"$6\" ] && kill -0 $p 2>/dev/null; do sleep 0.1; done\n"
            "kill -9 $p 2>/dev/null; wait $p 2>/dev/null; rm -f \"$7\"\n");
  auto quote = [](const std::string& s) { return L"\"" + Widen(s) + L"\""; };
  for (int tries = 0; tries < (fixedPort != 0 ? 1 : 3); ++tries) {
    int port = fixedPort != 0 ? fixedPort : FreePort();
    writeFile(running, "");
    std::wstring line = L"Z:\\bin\\sh " + quote(unixPath(script)) + L" " + quote(unixPath(root)) + L" " +
                        quote("127.0.0.1:" + std::to_string(port)) + L" " + quote(unixPath(cert)) + L" " +
                        quote(unixPath(key)) + L" " + quote(unixPath(ca)) + L" " + quote(unixPath(running)) + L" " +
                        quote(unixPath(pid)) + L" " + quote(unixPath(workDir / "rclone.log"));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Wine runs the Unix program and returns no handles (the ids are zero).
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      whyNot = "cannot start the host's /bin/sh";
      return nullptr;
    }
    if (pi.hProcess != nullptr) ::CloseHandle(pi.hProcess);
    if (pi.hThread != nullptr) ::CloseHandle(pi.hThread);
    auto srv = std::make_unique<WineRclone>(running, pid, port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::error_code ec;
    bool started = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (canConnect(port)) return srv;
      if (std::filesystem::exists(pid, ec)) started = true;
      if (started && !std::filesystem::exists(pid, ec)) break;  // rclone quit (port taken?)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    srv->Stop();
  }
  whyNot = "rclone did not start; see " + (workDir / "rclone.log").string();
  return nullptr;
}

}  // namespace fh::tlsbridge::testdata
