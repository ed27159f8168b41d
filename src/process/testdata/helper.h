// Platform parts of the process tests' helper program.
#pragma once

#include <string>

namespace fh::process::testhelper {

// Starts this program again with the one argument "hang", in the caller's own process
// group or job (as any program starting a child does); returns its process id.
long spawnHangingChild(const char* self);
// True while the process exists and has not ended.
bool alive(long pid);
// "low" when this process runs at the lowered CPU and I/O priority, else "normal".
std::string priority();

}  // namespace fh::process::testhelper
