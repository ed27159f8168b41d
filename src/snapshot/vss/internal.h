// The shadow-copy provider's steps over a seam to the Windows calls, so that they can be
// tested anywhere with a stand-in for PowerShell and the drive-letter table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "snapshot/vss/vss.h"

namespace fh::snapshot::vss::internal {

// An unmapping that found no definition to remove: the letter is already free.
inline constexpr Sentinel kNoDefinition{"vss: no such drive definition"};

// The Windows facilities the provider uses. One instance serves every thread.
class Platform {
 public:
  virtual ~Platform() = default;
  struct Output {
    std::string Text;  // standard output and standard error together, trimmed
    std::optional<Error> Err;
  };
  // Runs "powershell -NoProfile -NonInteractive -Command <script>" bound to ctx.
  virtual Output RunPS(const Context& ctx, const std::string& script) = 0;
  // The first device a drive letter ("Z:") is defined as; an error when it has none.
  virtual Result<std::string> DosDeviceOf(std::string_view letter) = 0;
  // Defines the letter as the raw object-namespace path `device`.
  virtual Result<> MapLetter(std::string_view letter, std::string_view device) = 0;
  // Removes that definition; kNoDefinition (as the error's identity) when it is not there.
  virtual Result<> UnmapLetter(std::string_view letter, std::string_view device) = 0;
  // Whether the folder can be opened now.
  virtual bool FolderOpens(std::string_view path) = 0;
};

// The drive of a path ("C:"), or nothing for a network share or a relative path.
std::optional<std::string> VolumeName(std::string_view path);
// The create script for a volume root such as C:\ (backslashes doubled for WMI).
std::string CreateScript(std::string_view volumeRoot);
std::string DeleteScript(std::string_view id);
// The shadow copy's identifier and device object from the create script's "id|device".
Result<std::pair<std::string, std::string>> ParseCreateOutput(std::string_view out);
// \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy12\ → \Device\HarddiskVolumeShadowCopy12.
std::string NtPath(std::string_view device);
// Where `path` on `volume` reads through the letter: Z:\ for a volume root, else Z:\rest.
std::string ShadowRoot(std::string_view letter, std::string_view volume, std::string_view path);

Result<std::unique_ptr<snapshot::Snapshot>> TakeSnapshot(Platform& p, const Context& ctx,
                                                         const std::vector<std::string>& paths);
int ReapStaleMounts(Platform& p, const LogFunc& log);

}  // namespace fh::snapshot::vss::internal
