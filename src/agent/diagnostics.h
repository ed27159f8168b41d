// The diagnostics bundle a person downloads from the console: what this agent is, its
// configuration without secrets, its backups and their history, its log and Kopia's newest logs.
#pragma once

#include <cstddef>

#include "agent/agent.h"
#include "agent/config.h"
#include "localapi/records.h"

namespace fh::agent {

// How many of Kopia's newest logs of each kind go into the diagnostics bundle.
inline constexpr size_t kKopiaLogsInBundle = 10;

// Writes the diagnostics zip; `ag` is null in set-up mode.
localapi::DiagnoseFunc diagnosticsFunc(Agent* ag, const Config& cfg);

}  // namespace fh::agent
