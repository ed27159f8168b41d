/*
 * Makes a uniquely named folder under the system's temporary path, writes test files into it and
 * deletes the tree on destruction. Clean-up goes through error codes, so a failed removal does not
 * throw from the destructor.
 */
#include "testing/temp_dir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>

namespace fh::testing {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto name = "fh-test-" + std::to_string(rd()) + "-" + std::to_string(counter++);
    std::error_code ec;
    // The result is false for a name that already exists, so a folder left by another run is not
    // adopted.
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without permissions behind; give them back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(std::string_view name, std::string_view content) const {
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  // Binary mode keeps "\n" from becoming "\r\n" on Windows.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

}  // namespace fh::testing
