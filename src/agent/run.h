// The agent's life from start-up to stop: what the entry point calls in both modes.
#pragma once

#include <string>

#include "agent/config.h"
#include "base/context.h"

namespace fh::agent {

// Runs the agent until `ctx` ends. `passphrase` is the repository passphrase from the
// environment, empty when the sealed one is to be used.
Result<> Run(const Context& ctx, const std::string& passphrase, const Config& cfg);

}  // namespace fh::agent
