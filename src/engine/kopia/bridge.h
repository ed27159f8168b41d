// The engine's view of the loopback TLS bridge that carries Kopia's WebDAV traffic.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace fh::engine::kopia {

// A running bridge. Thread-safe.
class Bridge {
 public:
  virtual ~Bridge() = default;
  // The loopback port Kopia talks plain HTTP to.
  virtual int Port() const = 0;
  // The upstream server's address as people know it ("host:port").
  virtual std::string Upstream() const = 0;
  // The last failure to reach the upstream and when it happened; none while there was none.
  struct Failure {
    Time At;
    Error Err;
  };
  virtual std::optional<Failure> LastUpstreamError() const = 0;
  // Whether the upstream has answered no request since its last failure.
  virtual bool UpstreamFailing() const = 0;
  // Stops listening and closes idle upstream connections. Idempotent.
  virtual void Close() = 0;
};

struct BridgeConfig {
  std::string URL;  // the "https://" address of the storage
  std::string CACertPEM;
  int Port = 0;  // 0: any free port
  std::string ClientCertPEM;
  std::string ClientKeyPEM;
};

using BridgeStarter = std::function<fh::Result<std::shared_ptr<Bridge>>(const BridgeConfig&)>;

// Starts the product's TLS bridge.
fh::Result<std::shared_ptr<Bridge>> StartBridge(const BridgeConfig& cfg);

}  // namespace fh::engine::kopia
