// Socket options whose spelling differs between Windows and POSIX.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/error.h"

namespace fh::tlsbridge {

// Turns on keep-alive probes on the socket `handle` (a file descriptor or a SOCKET), the
// first after `every` of silence and then every `every`, so a server that vanished without
// a word is noticed while a long transfer waits.
Result<> SetKeepAlive(uintptr_t handle, std::chrono::seconds every);

// Whether the listener sets SO_REUSEADDR. POSIX needs it to listen again on a remembered
// port that still has connections in TIME_WAIT; on Windows it would let two listeners
// share one port, so there the answer is no.
bool ListenReusesAddress();

}  // namespace fh::tlsbridge
