// The loopback reverse proxy that carries Kopia's plain-HTTP WebDAV requests to the backup server over TLS.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace fh::tlsbridge {

// Receives one finished log line (no line feed).
using LogFunc = std::function<void(std::string_view line)>;

// What the bridge uses from its surroundings; tests replace both.
struct Hooks {
  // Where upstream failures are logged; empty means the process's standard logger.
  LogFunc logf;
  // Stamps recorded failures and paces the log lines; null means the system clock.
  Clock* clock = nullptr;
};

// The bridge could not open a connection to the server (its name did not resolve, or nothing
// answered the connect): the server is off or not on this network. Its words have the form
// "dial tcp HOST:PORT: ...", as Kopia's own network errors do; the 502 answer carries them to
// Kopia. A TLS or HTTP failure on a connection that opened does not carry this identity.
inline constexpr Sentinel kDialFailed{"tlsbridge: cannot connect to the backup server", ErrorKind::kUnavailable};

// The most recent failure to reach the server. `err` is empty and `at` the zero time when
// there was none. `failing` says that the server has answered no request since that failure:
// it is failing now rather than once before.
struct UpstreamFailure {
  std::optional<Error> err;
  Time at;
  bool failing = false;
};

class Bridge {
 public:
  // Stops the bridge if Close was not called.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Closes the idle upstream connections, then the listener and every open connection.
  // Idempotent; requests in flight end with their connection.
  Result<> Close();

  // "http://127.0.0.1:" and the port: the base URL Kopia is given instead of the server's.
  std::string LocalURL() const;
  // The loopback port the bridge listens on; it does not change while the bridge runs.
  int Port() const;
  // The upstream URL exactly as it was given.
  const std::string& Upstream() const;
  // The last failure to reach the server, kept for the bridge's whole life (a later success
  // does not clear it). Thread-safe.
  UpstreamFailure LastUpstreamError() const;

  struct Impl;

 private:
  friend Result<std::unique_ptr<Bridge>> StartWithClientCert(std::string_view, std::string_view, int, std::string_view,
                                                             std::string_view, Hooks);
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts a bridge on 127.0.0.1:`port` (0: any free port) that forwards every request to the
// https `upstream`. The server must present a certificate that chains to a certificate of
// `caPEM` (the system's roots are not trusted) and names the upstream's host, as a DNS name
// or an IP address. When both `clientCertPEM` and `clientKeyPEM` are non-empty the bridge
// presents that certificate; otherwise none. A busy port fails with "tlsbridge: listen: ...";
// the caller may retry with port 0.
Result<std::unique_ptr<Bridge>> StartWithClientCert(std::string_view upstream, std::string_view caPEM, int port,
                                                    std::string_view clientCertPEM, std::string_view clientKeyPEM,
                                                    Hooks hooks = {});

// The last upstream failure of `b`; no failure when there is no bridge.
inline UpstreamFailure LastUpstreamError(const Bridge* b) {
  return b ? b->LastUpstreamError() : UpstreamFailure{};
}

}  // namespace fh::tlsbridge
