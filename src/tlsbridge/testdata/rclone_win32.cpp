#include <winsock2.h>
#include <ws2tcpip.h>

#include "tlsbridge/testdata/rclone.h"

namespace fh::tlsbridge::testdata {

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

std::unique_ptr<RcloneServer> StartRclone(const std::filesystem::path&, const std::filesystem::path&, const KeyPair&,
                                          const std::string&, std::string& whyNot) {
  whyNot = "the WebDAV test server runs on Linux only";
  return nullptr;
}

}  // namespace fh::tlsbridge::testdata
