// The process's arguments and environment as UTF-8 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fh {

// All arguments, the program's name first (on Windows from the wide command line).
std::vector<std::string> Utf8Args(int argc, char** argv);
// The variable's value; none when it is not set.
std::optional<std::string> Getenv(const std::string& name);
// This process's identifier.
int64_t ProcessID();

}  // namespace fh
