// The console's guard: only loopback hosts and origins, and the access token in its header.
#pragma once

#include <string>
#include <string_view>

#include "localapi/http.h"

namespace fh::localapi {

// The header that carries the console's access token; no other carrier is accepted.
inline constexpr std::string_view kTokenHeader = "X-Fernhollow-Token";

// True for "localhost" in any letter case and for literal loopback addresses (127.0.0.0/8,
// ::1 and IPv4-mapped forms of 127.0.0.0/8), with or without a port. Host names other than
// localhost are refused even when they resolve to a loopback address, which is what keeps a
// page of another site (DNS rebinding) out.
bool isLoopbackHost(std::string_view host);
// True when the Origin value is a URL whose host part passes isLoopbackHost; "null" does not.
bool originIsLoopback(std::string_view origin);
// Compares in a time that does not depend on where the texts differ (only on their lengths).
bool tokenEqual(std::string_view got, std::string_view want);

// Wraps `next` with the host test (403 "forbidden host"), the origin test (403 "forbidden
// origin") and, for paths under /api/, the token test (401 "unauthorized"), in that order.
Handler secure(std::string token, Handler next);

}  // namespace fh::localapi
