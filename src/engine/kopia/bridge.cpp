/*
 * Adapts a tlsbridge bridge to the engine's Bridge interface: StartBridge launches it with the
 * client certificate, then hands it to a shared adapter that forwards calls.
 */
#include "engine/kopia/bridge.h"

#include "tlsbridge/bridge.h"

namespace fh::engine::kopia {
namespace {

// The product's bridge seen through the engine's narrow interface.
class TlsBridge final : public Bridge {
 public:
  explicit TlsBridge(std::unique_ptr<tlsbridge::Bridge> b) : b_(std::move(b)) {}
  // Dropping the last shared reference closes the bridge, even after an explicit Close, so Close
  // must tolerate repeats.
  ~TlsBridge() override { Close(); }
  int Port() const override { return b_->Port(); }
  std::string Upstream() const override { return b_->Upstream(); }
  std::optional<Failure> LastUpstreamError() const override {
    auto f = b_->LastUpstreamError();
    // Without an error the time in f.at means nothing, so both are dropped.
    if (!f.err) return std::nullopt;
    return Failure{f.at, *f.err};
  }
  bool UpstreamFailing() const override { return b_->LastUpstreamError().failing; }
  // The interface returns void, so a failed close goes unreported.
  void Close() override { (void)b_->Close(); }

 private:
  std::unique_ptr<tlsbridge::Bridge> b_;
};

}  // namespace

fh::Result<std::shared_ptr<Bridge>> StartBridge(const BridgeConfig& cfg) {
  auto b = tlsbridge::StartWithClientCert(cfg.URL, cfg.CACertPEM, cfg.Port, cfg.ClientCertPEM, cfg.ClientKeyPEM);
  if (!b) return b.error();
  return std::shared_ptr<Bridge>(std::make_shared<TlsBridge>(std::move(*b)));
}

}  // namespace fh::engine::kopia
