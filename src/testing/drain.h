// Reading a job's progress channel to its end and then its one result.
#pragma once

#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/context.h"

namespace fh::testing {

// Receives every progress value until the sender closes the channel (keeping them in `seen` when
// given), then takes the result. None when the job closed its channels without sending a result.
template <class P, class R>
std::optional<R> Drain(Channel<P>& progress, Channel<R>& result, std::vector<P>* seen = nullptr) {
  const Context ctx = Context::Background();
  while (auto p = progress.Recv(ctx)) {
    if (seen) seen->push_back(std::move(*p));
  }
  return result.TryRecv();
}

}  // namespace fh::testing
