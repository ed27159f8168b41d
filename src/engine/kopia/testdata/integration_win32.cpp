#include "engine/kopia/testdata/integration.h"

namespace fh::engine::kopia::testdata {

// Folder permissions work differently on Windows; the integration tests run on Linux.
std::string unprivilegedKopia(const std::filesystem::path&, const std::filesystem::path&) {
  return "";
}
void makeUnreadable(const std::filesystem::path&) {}
int kopiaProcessesUsing(const std::filesystem::path&) {
  return 0;
}

}  // namespace fh::engine::kopia::testdata
