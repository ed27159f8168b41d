// The console's HTTP/1.1 listener on a loopback address, with a handler that can be swapped.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "localapi/http.h"

namespace fh::localapi {

// How long a connection may take and how many may be open at once.
struct ListenerLimits {
  // From a connection's first byte (or its opening) to the end of a request's body.
  Duration requestTimeout = 10s;
  // How long a kept-alive connection may wait for its next request, and a reply for its reader.
  Duration idleTimeout = 60s;
  // Connections open at once. When all are taken, the oldest that has not yet completed a
  // request (else the oldest idle one) is closed to make room for the newcomer.
  size_t maxConnections = 256;
};

// Listener accepts connections on one address and hands every request to the handler in force.
// Until SetHandler is called it answers 503 "console starting". Each connection has a thread of
// its own; request bodies above kMaxBodyBytes are answered with 413 without being stored, a head
// over 8 KiB with 431 (414 when the request line alone is too long), and a request that frames
// its body twice or cannot be parsed with 400. Thread-safe.
class Listener {
 public:
  // Listens on `addr` ("127.0.0.1:0", "[::1]:8080"); the port 0 picks a free one. The host
  // must be a literal IP address.
  static Result<std::unique_ptr<Listener>> Listen(const std::string& addr, ListenerLimits limits = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address as host:port (IPv6 hosts in brackets).
  std::string Addr() const;
  int Port() const;
  // Puts `h` in force for the requests that start from now on; running ones finish on the old one.
  void SetHandler(std::shared_ptr<const Handler> h);
  // Stops accepting, closes idle connections, lets requests in progress finish for up to
  // `grace`, then cuts the rest and cancels their contexts. Idempotent.
  void Close(Duration grace = 3s);

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fh::localapi
