#include "engine/engine.h"

#include <utility>

namespace fh::engine {

bool SourceIdentity::Owns(const core::Snapshot& s) const {
  // Snapshots made while the machine had no client identifier carry the source's.
  if (!SourceID.empty() && s.ClientID == SourceID) return true;
  if (ClientID.empty() || s.ClientID != ClientID) return false;
  if (!s.SourceID.empty()) return s.SourceID == SourceID;
  return s.SourceName == SourceName;
}

Streams Workers::Launch(Work work) {
  Streams s{std::make_shared<Channel<engine::Progress>>(2), std::make_shared<Channel<engine::Outcome>>(1)};
  // The thread owns its references to both channels, so a caller may drop them at any time.
  threads_.Go([progress = s.Progress, result = s.Result, work = std::move(work)] {
    auto emit = [&](const engine::Progress& p) { progress->TrySend(p); };
    engine::Outcome r = work(emit);
    result->TrySend(std::move(r));  // room for exactly one, and nobody else sends
    result->Close();
    progress->Close();
  });
  return s;
}

}  // namespace fh::engine
