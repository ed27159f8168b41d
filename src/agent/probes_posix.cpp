/*
 * Reads power from sysfs, and tries a TCP connection by giving the resolved addresses a
 * non-blocking socket in turn until one connects or the time is up.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "agent/probes.h"
#include "base/unique_fd.h"

namespace fh::agent {

PowerState onACPower() {
  return powerFromSysfs("/sys/class/power_supply");
}

bool tcpConnect(const std::string& host, const std::string& port, Duration timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  // One deadline covers all addresses, so a host with several does not get the full timeout for
  // each.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ok = false;
  for (addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) continue;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
      break;
    }
    if (errno != EINPROGRESS) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // The socket also turns writable when the connection failed, so SO_ERROR has to tell a
      // refusal from success.
      ok = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace fh::agent
