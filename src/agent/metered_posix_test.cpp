#include <dlfcn.h>

#include <gtest/gtest.h>

#include "agent/probes.h"

namespace fh::agent {
namespace {

bool busLibraryLoaded() {
  void* h = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);  // the look-up took a reference of its own
  return h != nullptr;
}

// The bus library (and libsystemd, libgcrypt and the rest that come with it) is loaded for the
// question only: an agent that asked once does not carry it through its idle hours.
TEST(Metered, BusLibraryIsLoadedOnlyWhileAsking) {
  ASSERT_FALSE(busLibraryLoaded()) << "the test program links libdbus itself; nothing to observe";
  MeteredState first = onMeteredNetwork();
  EXPECT_FALSE(busLibraryLoaded()) << "libdbus stays loaded after the question";
  // Asking again works the same after the unload.
  MeteredState second = onMeteredNetwork();
  EXPECT_EQ(first.metered, second.metered);
  EXPECT_EQ(first.known, second.known);
  EXPECT_FALSE(busLibraryLoaded());
}

}  // namespace
}  // namespace fh::agent
