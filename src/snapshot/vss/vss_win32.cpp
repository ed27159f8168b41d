#include "snapshot/vss/vss.h"

namespace fh::snapshot::vss {

bool Provider::Available(const Context&) {
  return false;
}

Result<std::unique_ptr<snapshot::Snapshot>> Provider::Snapshot(const Context&, const std::vector<std::string>&) {
  return Error("shadow copies are only supported on Windows");
}

// No drive letters, so nothing can be left mapped.
int ReapStaleMounts(const LogFunc&) {
  return 0;
}

}  // namespace fh::snapshot::vss
