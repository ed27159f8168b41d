// The tray icon of the desktop: its menu, balloons and the console window.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "tray/session.h"
#include "tray/tray.h"

namespace fh::tray {

// Runs the tray until the user chooses "Quit"; returns at once with no error when another
// instance runs in this session. Must be called on the program's main thread, which then owns
// every window of the tray.
Result<> Run(const std::string& endpointFile, LogFunc logf, std::function<Time()> now);
// As Run, for a caller that took the session's instance slot itself: the program does so before
// it opens its log, so that a second start never empties the log of the tray that runs.
Result<> RunHolding(const SingleInstance& slot, const std::string& endpointFile, LogFunc logf,
                    std::function<Time()> now);

// How often the tray looks for runs that failed meanwhile.
inline constexpr Duration kWatchInterval = 60s;

}  // namespace fh::tray
