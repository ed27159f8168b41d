/*
 * Sets keep-alive through three socket options and lets listeners reuse their address.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "tlsbridge/sockopts.h"

namespace fh::tlsbridge {

Result<> SetKeepAlive(uintptr_t handle, std::chrono::seconds every) {
  int fd = static_cast<int>(handle);
  int on = 1;
  int secs = static_cast<int>(every.count());
  // The chain stops at the first failing call, so errno still belongs to it; options set before it
  // stay set.
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return OsError("set tcp keep-alive", std::error_code(errno, std::generic_category()));
  }
  return Ok();
}

bool ListenReusesAddress() {
  return true;
}

}  // namespace fh::tlsbridge
