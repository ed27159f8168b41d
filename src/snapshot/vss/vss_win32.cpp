/*
 * Connects the shared snapshot logic to the real machine: PowerShell makes and deletes shadow
 * copies, the DOS device calls manage drive letters, and opening a folder tells whether a mount
 * still works. Provider::Snapshot and ReapStaleMounts both hand over the same WinPlatform, which
 * has no fields, so calls share no state through it.
 */
#include <windows.h>

#include <mutex>

#include "base/text.h"
#include "base/unique_handle.h"
#include "base/utf16.h"
#include "process/process.h"
#include "snapshot/vss/internal.h"

namespace fh::snapshot::vss {
namespace {

// PowerShell's answers are one line; more than this is noise worth cutting.
constexpr size_t kMaxOutput = 64 * 1024;

class WinPlatform final : public internal::Platform {
 public:
  Output RunPS(const Context& ctx, const std::string& script) override {
    process::Command cmd;
    cmd.Program = "powershell";
    cmd.Args = {"-NoProfile", "-NonInteractive", "-Command", script};
    // One sink serves both streams, so the lock keeps their chunks from mixing inside the buffer
    // if they arrive on different threads.
    std::mutex mu;
    process::BoundedBuffer buf(kMaxOutput);
    // Both streams into one text, as a person would read them in a console.
    process::Sink sink = [&](std::string_view b) {
      std::lock_guard lock(mu);
      buf.Write(b);
    };
    auto r = process::Run(ctx, cmd, sink, sink);
    Output o;
    // The text is filled in on failure too, because it carries PowerShell's own explanation.
    // Trimming removes the line end that would otherwise stick to the device name.
    o.Text = std::string(TrimSpace(buf.str()));
    if (!r) o.Err = std::move(r.error());
    return o;
  }

  Result<std::string> DosDeviceOf(std::string_view letter) override {
    wchar_t buf[512];
    DWORD n = ::QueryDosDeviceW(Widen(letter).c_str(), buf, 512);
    if (n == 0) return OsError(fmt::format("QueryDosDevice {}", letter), LastError());
    return Narrow(buf);  // the first name ends at the first NUL
  }

  Result<> MapLetter(std::string_view letter, std::string_view device) override {
    // The raw flag makes Windows take the device as an NT path such as
    // \Device\HarddiskVolumeShadowCopy12; without it the target would be read as a DOS path.
    if (!::DefineDosDeviceW(DDD_RAW_TARGET_PATH, Widen(letter).c_str(), Widen(device).c_str())) {
      return OsError("DefineDosDevice", LastError());
    }
    return Ok();
  }

  Result<> UnmapLetter(std::string_view letter, std::string_view device) override {
    if (::DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION, Widen(letter).c_str(), Widen(device).c_str())) {
      return Ok();
    }
    DWORD code = ::GetLastError();
    // Each of these means that the definition is not there.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_DRIVE ||
        code == ERROR_NOT_FOUND) {
      // One fixed text for the four codes lets a caller tell a missing mapping from a refused
      // removal.
      return Error(internal::kNoDefinition);
    }
    return OsError("DefineDosDevice", {static_cast<int>(code), std::system_category()});
  }

  bool FolderOpens(std::string_view path) override {
    // Windows opens a directory only with backup semantics. Asking for attributes alone, with full
    // sharing, keeps the probe from blocking other users of the folder.
    UniqueHandle h(::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return static_cast<bool>(h);
  }
};

internal::Platform& platform() {
  static WinPlatform p;
  return p;
}

}  // namespace

bool Provider::Available(const Context&) {
  return true;
}

Result<std::unique_ptr<snapshot::Snapshot>> Provider::Snapshot(const Context& ctx,
                                                               const std::vector<std::string>& paths) {
  return internal::TakeSnapshot(platform(), ctx, paths);
}

int ReapStaleMounts(const LogFunc& log) {
  return internal::ReapStaleMounts(platform(), log);
}

}  // namespace fh::snapshot::vss
