/*
 * Takes a shadow copy of the source's volume with a PowerShell script and maps its device to a
 * free drive letter, so the backup reads an ordinary path. TakeSnapshot creates, parses and maps
 * in that order, then hands identifier, letter and device to a shadow object, whose Release unmaps
 * the letter and deletes the copy. ReapStaleMounts needs no such object: it finds old mappings
 * from the drive letters alone. System calls go through the Platform reference, which must outlive
 * every snapshot made with it.
 */
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/text.h"
#include "snapshot/vss/internal.h"

namespace fh::snapshot::vss::internal {
namespace {

// Letters tried from the end of the alphabet, where drives are rarely assigned. A:, B: and
// C: are never used.
constexpr char kFirstLetter = 'Z';
constexpr char kLastLetter = 'D';
constexpr std::string_view kGlobalRoot = R"(\\?\GLOBALROOT)";

bool isSep(char c) {
  return c == '\\' || c == '/';
}

std::string letterName(char c) {
  return std::string(1, c) + ":";
}

// Only looks and reserves nothing: another thread or process may take the letter before mount
// defines it.
Result<std::string> freeDriveLetter(Platform& p) {
  for (char c = kFirstLetter; c >= kLastLetter; --c) {
    std::string l = letterName(c);
    if (!p.DosDeviceOf(l)) return l;  // no device defined: free
  }
  return Error("vss: no free drive letter between D: and Z: to mount the shadow copy on");
}

Result<std::pair<std::string, std::string>> mount(Platform& p, std::string_view deviceObject) {
  // MapLetter takes the raw object path. The same string is returned with the letter, because
  // unmapping has to name the definition it removes.
  std::string dev = NtPath(deviceObject);
  auto letter = freeDriveLetter(p);
  if (!letter) return letter.error();
  if (auto r = p.MapLetter(*letter, dev); !r) {
    return Errorf(
        "vss: map {} to {}: {} (defining a drive letter needs elevation; the agent service has it, an unelevated "
        "process does not)",
        *letter, dev, r.error().message());
  }
  return std::pair{*letter, dev};
}

Result<> unmount(Platform& p, std::string_view letter, std::string_view device) {
  if (letter.empty()) return Ok();
  auto r = p.UnmapLetter(letter, device);
  // A letter that is already free counts as unmapped, so only a definition that could not be
  // removed is an error.
  if (r || r.error().is(kNoDefinition)) return Ok();
  return std::move(r.error()).wrap(fmt::format("vss: unmap {}", letter));
}

Result<> deleteShadow(Platform& p, const Context& ctx, std::string_view id) {
  auto out = p.RunPS(ctx, DeleteScript(id));
  if (out.Err) return Errorf("vss: delete shadow {}: {}: {}", id, out.Err->message(), out.Text);
  return Ok();
}

class shadow final : public snapshot::Snapshot {
 public:
  shadow(Platform& p, std::string id, std::string letter, std::string device, std::string root)
      : p_(p), id_(std::move(id)), letter_(std::move(letter)), device_(std::move(device)), root_(std::move(root)) {}

  // Both steps are always tried; the deletion's failure matters more, since it leaves the
  // copy taking space on the volume.
  Result<> Release(const Context& ctx) override {
    auto u = unmount(p_, letter_, device_);
    auto d = deleteShadow(p_, ctx, id_);
    // When both steps fail, only the deletion error is returned and the unmapping error is
    // dropped.
    if (!d) return d;
    return u;
  }
  std::string Root() const override { return root_; }

 private:
  Platform& p_;
  const std::string id_;
  const std::string letter_;
  const std::string device_;
  const std::string root_;
};

}  // namespace

std::optional<std::string> VolumeName(std::string_view path) {
  // The cast is needed because std::isalpha is undefined for negative char values. A share such as
  // \\srv\data has a backslash in second place and yields nothing.
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    return std::string(path.substr(0, 2));
  }
  return std::nullopt;
}

std::string CreateScript(std::string_view volumeRoot) {
  std::string doubled;
  for (char c : volumeRoot) {
    doubled += c;
    if (c == '\\') doubled += '\\';
  }
  return fmt::format(
      "$ErrorActionPreference='Stop';$r=([wmiclass]'root\\cimv2:Win32_ShadowCopy').Create('{}','ClientAccessible');"
      "if($r.ReturnValue -ne 0){{throw \"Create returned $($r.ReturnValue)\"}};"
      "$sc=Get-WmiObject Win32_ShadowCopy | Where-Object {{$_.ID -eq $r.ShadowID}};"
      "Write-Output ($r.ShadowID + '|' + $sc.DeviceObject)",
      doubled);
}

std::string DeleteScript(std::string_view id) {
  return fmt::format(
      "$ErrorActionPreference='Stop';(Get-WmiObject Win32_ShadowCopy | Where-Object {{$_.ID -eq '{}'}}).Delete()", id);
}

Result<std::pair<std::string, std::string>> ParseCreateOutput(std::string_view out) {
  auto bar = out.find('|');
  // Both halves are required; the right one is empty when the script's second query finds no copy
  // with that identifier.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == out.size()) {
    return Errorf("vss: unexpected create output: {}", Quote(out));
  }
  return std::pair{std::string(out.substr(0, bar)), std::string(out.substr(bar + 1))};
}

std::string NtPath(std::string_view device) {
  while (!device.empty() && device.back() == '\\') device.remove_suffix(1);
  if (device.starts_with(kGlobalRoot)) device.remove_prefix(kGlobalRoot.size());
  return std::string(device);
}

std::string ShadowRoot(std::string_view letter, std::string_view volume, std::string_view path) {
  std::string_view rel = path;
  // For C:\Data\x on volume C: with letter Z:, the rest becomes \Data\x, then Data\x, and the
  // result is Z:\Data\x. Leading separators go so that the one added below is not doubled.
  if (rel.starts_with(volume)) rel.remove_prefix(volume.size());
  while (!rel.empty() && isSep(rel.front())) rel.remove_prefix(1);
  if (rel.empty()) return std::string(letter) + "\\";
  return std::string(letter) + "\\" + std::string(rel);
}

Result<std::unique_ptr<snapshot::Snapshot>> TakeSnapshot(Platform& p, const Context& ctx,
                                                         const std::vector<std::string>& paths) {
  if (paths.empty()) return Error("vss: no source paths");
  const std::string& path = paths.front();
  auto volume = VolumeName(path);
  if (!volume) return Errorf("vss: source {} has no volume (UNC paths are not supported)", Quote(path));
  const std::string volumeRoot = *volume + "\\";

  // The checks on the path come first because from here on a shadow copy may exist on the volume.
  auto out = p.RunPS(ctx, CreateScript(volumeRoot));
  if (out.Err) return Errorf("vss: create shadow of {}: {}: {}", volumeRoot, out.Err->message(), out.Text);
  auto created = ParseCreateOutput(out.Text);
  if (!created) return created.error();
  auto& [id, deviceObject] = *created;

  auto mounted = mount(p, deviceObject);
  if (!mounted) {
    // Nothing may be left behind by a failed snapshot.
    (void)deleteShadow(p, ctx, id);
    // The caller gets the mount error even if deleting the copy failed as well.
    return mounted.error();
  }
  auto& [letter, device] = *mounted;
  return std::make_unique<shadow>(p, id, letter, device, ShadowRoot(letter, *volume, path));
}

int ReapStaleMounts(Platform& p, const LogFunc& log) {
  // Calling an empty std::function would throw, so without a log the lines go to the process's
  // logger.
  auto say = [&](Level level, std::string line) {
    if (log) {
      log(level, line);
    } else {
      StdLogger().Log(level, line);
    }
  };
  int removed = 0;
  for (char c = kFirstLetter; c >= kLastLetter; --c) {
    std::string letter = letterName(c);
    auto dev = p.DosDeviceOf(letter);
    // Free letters and ordinary drives are passed over; only a device path that names a shadow
    // copy is considered.
    if (!dev || !Contains(*dev, "HarddiskVolumeShadowCopy")) continue;
    if (p.FolderOpens(letter + "\\")) continue;  // its shadow copy still exists
    if (auto r = unmount(p, letter, *dev); !r) {
      say(Level::kWarning,
          fmt::format("vss: could not remove the stale mount {} -> {}: {}", letter, *dev, r.error().message()));
      // A letter that cannot be unmapped is not counted, and the scan goes on with the next one.
      continue;
    }
    say(Level::kInfo,
        fmt::format("vss: removed a stale shadow-copy mount left by an earlier run ({} -> {})", letter, *dev));
    ++removed;
  }
  return removed;
}

}  // namespace fh::snapshot::vss::internal
