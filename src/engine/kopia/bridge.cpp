#include "engine/kopia/bridge.h"

namespace fh::engine::kopia {

fh::Result<std::shared_ptr<Bridge>> StartBridge(const BridgeConfig& cfg) {
  return Errorf("start tls bridge to {}: the bridge is not part of this build", cfg.URL);
}

}  // namespace fh::engine::kopia
