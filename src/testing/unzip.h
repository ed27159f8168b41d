// Reads a zip archive the way an unzip program does, for tests of what writes one.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fh::testing {

// The entries of a Deflate archive in archive order, read through its central directory;
// every header, size and checksum is checked with gtest expectations.
std::vector<std::pair<std::string, std::string>> Unzip(const std::string& archive);
// The same entries by name.
std::map<std::string, std::string> UnzipByName(const std::string& archive);

}  // namespace fh::testing
