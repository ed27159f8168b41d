// The tray of a build without desktop libraries: it says what is missing.
#include "tray/ui.h"

namespace fh::tray {

Result<> Run(const std::string& endpointFile, LogFunc logf, std::function<Time()> now) {
  auto instance = singleInstance::acquire(kInstanceName);
  if (!instance) return instance.error().wrap("single instance");
  return RunHolding(*instance, endpointFile, std::move(logf), std::move(now));
}

Result<> RunHolding(const singleInstance&, const std::string&, LogFunc, std::function<Time()>) {
  return Error(
      "this build has no tray icon: it needs GTK 3, Ayatana AppIndicator, WebKitGTK 4.1 and libnotify; open the "
      "console address that fhagent prints instead");
}

}  // namespace fh::tray
