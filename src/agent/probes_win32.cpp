/*
 * Reads mains power from the system and tries a TCP connection: Winsock is started, the name
 * resolved, then a non-blocking socket is tried on one address after another until one connects.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>

#include "agent/probes.h"

namespace fh::agent {

PowerState onACPower() {
  SYSTEM_POWER_STATUS s{};
  if (!::GetSystemPowerStatus(&s)) return {};
  if (s.ACLineStatus == 0) return {false, true};
  if (s.ACLineStatus == 1) return {true, true};
  return {};
}

bool tcpConnect(const std::string& host, const std::string& port, Duration timeout) {
  // The static runs WSAStartup once per process, even with several threads calling, and its result
  // is kept for later calls.
  static const bool kStarted = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  if (!kStarted) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ok = false;
  for (addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
      ok = true;
    } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) {
        fd_set w, e;
        FD_ZERO(&w);
        FD_ZERO(&e);
        FD_SET(s, &w);
        // Windows reports a failed connect in the exception set, not the write set; without it a
        // refusal would wait out the timeout.
        FD_SET(s, &e);
        // Whole seconds and the rest in microseconds: 1500 ms becomes 1 and 500000.
        timeval tv{static_cast<long>(left.count() / 1000), static_cast<long>(left.count() % 1000 * 1000)};
        ok = ::select(0, nullptr, &w, &e, &tv) == 1 && FD_ISSET(s, &w);
      }
    }
    ::closesocket(s);
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace fh::agent
