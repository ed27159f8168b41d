/*
 * Hands the process's bytes on unchanged: nothing is converted, and a variable set to an empty
 * value stays distinct from an unset one.
 */
#include <unistd.h>

#include <cstdlib>

#include "base/environ.h"

namespace fh {

std::vector<std::string> Utf8Args(int argc, char** argv) {
  return {argv, argv + argc};
}

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

int64_t ProcessID() {
  return static_cast<int64_t>(::getpid());
}

}  // namespace fh
