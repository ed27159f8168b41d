// Shared pieces of the engine benchmarks: Kopia's location, trees, timing and peak memory.
#pragma once

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/environ.h"
#include "bench/stats.h"

namespace fh::bench {

inline std::string kopiaPath() {
  return Getenv("FH_KOPIA").value_or(FH_KOPIA_DEFAULT);
}

inline double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// `files` files of incompressible data adding up to about `bytes`, 100 per folder.
inline void makeTree(const std::filesystem::path& root, int files, size_t bytes) {
  std::mt19937_64 rng(42);
  size_t each = bytes / static_cast<size_t>(files);
  std::string buf(each, '\0');
  for (int i = 0; i < files; ++i) {
    auto dir = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) std::filesystem::create_directories(dir);
    for (size_t at = 0; at + 8 <= buf.size(); at += 8) {
      uint64_t w = rng();
      std::memcpy(buf.data() + at, &w, 8);
    }
    std::ofstream(dir / ("f" + std::to_string(i) + ".bin"), std::ios::binary)
        .write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
}

// Peak resident memory of this process since the last reset, in KiB (Linux; 0 elsewhere).
inline long peakKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}
inline void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace fh::bench
