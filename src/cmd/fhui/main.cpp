// fhui: the tray icon for the person at the machine.
#include <iostream>

#include "base/environ.h"
#include "base/flags.h"
#include "tray/session.h"
#include "tray/ui.h"

namespace fh {
namespace {

int Main(const std::vector<std::string>& args) {
  FlagSet flags("fhui");
  auto* endpoint =
      flags.String("endpoint", "", "path to the published console endpoint file (default: OS-specific shared path)");
  switch (flags.Parse({args.begin() + (args.empty() ? 0 : 1), args.end()}, std::cerr)) {
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
    case FlagSet::Outcome::kOk: break;
  }
  // One tray per session: a second start leaves at once, before it would empty the log.
  auto slot = tray::SingleInstance::acquire(tray::kInstanceName);
  if (!slot) {
    std::cerr << "fhui: " << slot.error().message() << "\n";
    return 1;
  }
  if (!slot->held()) return 0;
  tray::LogFunc logf = tray::openTrayLog(tray::userCacheDir());
  logf("Fernhollow tray starting");
  // The windows stay on this thread, the program's main thread.
  auto r = tray::RunHolding(*slot, *endpoint, logf, nullptr);
  if (!r) {
    logf("Fernhollow tray: " + r.error().message());
    std::cerr << "fhui: " << r.error().message() << "\n";
    return 1;
  }
  logf("Fernhollow tray stopped");
  return 0;
}

}  // namespace
}  // namespace fh

int main(int argc, char** argv) {
  return fh::Main(fh::Utf8Args(argc, argv));
}
