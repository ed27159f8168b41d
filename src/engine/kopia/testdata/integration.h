// Platform parts of the engine's integration tests.
#pragma once

#include <filesystem>
#include <string>

namespace fh::engine::kopia::testdata {

// A program that runs `kopia` as a user to whom a file with no permissions is really
// unreadable: `kopia` itself, or, for the super-user, a wrapper that drops to "nobody" (then
// `dir` and everything in it is handed to that user). Empty when unreadable files cannot be made here.
std::string unprivilegedKopia(const std::filesystem::path& kopia, const std::filesystem::path& dir);
// Takes every permission away from a file or folder.
void makeUnreadable(const std::filesystem::path& p);
// Number of running processes whose environment names `configPath` as Kopia's config.
int kopiaProcessesUsing(const std::filesystem::path& configPath);

}  // namespace fh::engine::kopia::testdata
