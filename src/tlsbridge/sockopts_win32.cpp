#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>

#include "tlsbridge/sockopts.h"

namespace fh::tlsbridge {

Result<> SetKeepAlive(uintptr_t handle, std::chrono::seconds every) {
  // SIO_KEEPALIVE_VALS sets the switch, the first probe and the interval in one call; the
  // MinGW headers lack TCP_KEEPIDLE.
  tcp_keepalive vals{};
  vals.onoff = 1;
  vals.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(every).count());
  vals.keepaliveinterval = vals.keepalivetime;
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(handle), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr,
               nullptr) != 0) {
    return OsError("set tcp keep-alive", std::error_code(WSAGetLastError(), std::system_category()));
  }
  return Ok();
}

bool ListenReusesAddress() {
  return false;
}

}  // namespace fh::tlsbridge
