/*
 * Serves the journal walk with real Windows calls. WinPlatform opens the volume device and hands
 * out a WinVolume, whose handle answers the journal queries and reads, while a second handle on
 * the root folder lets OpenFileById turn parent identifiers into paths. Detector builds a fresh
 * WinPlatform per call and leaves the decisions to internal::Changes.
 */
#include <windows.h>
#include <winioctl.h>

#include <cstring>

#include "base/unique_handle.h"
#include "base/utf16.h"
#include "changedet/usn/internal.h"
#include "changedet/usn/usn.h"

namespace fh::changedet::usn {
namespace {

constexpr DWORD kReadBuffer = 64 * 1024;
// Sharing for delete as well lets other programs rename or remove a folder while it is open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The FILE_ID_DESCRIPTOR that OpenFileById takes: 0 names a 64-bit identifier, 2 a 128-bit one.
struct alignas(8) fileIDDescriptor {
  uint32_t dwSize = 24;
  uint32_t idType = 0;
  uint8_t id[16] = {};
};
// The system reads this struct as raw bytes: 4 + 4 + 16 must make the 24 announced in dwSize.
static_assert(sizeof(fileIDDescriptor) == 24);

// FSCTL_QUERY_USN_JOURNAL's answer: seven 64-bit values.
struct UsnJournalData {
  uint64_t id;
  int64_t first, next, lowestValid, max;
  uint64_t maximumSize, allocationDelta;
};
// DeviceIoControl fills the struct directly, so the order and size of its fields must stay as they
// are.
static_assert(sizeof(UsnJournalData) == 56);

// FSCTL_READ_USN_JOURNAL's 40-byte request.
struct ReadRequest {
  int64_t start;
  uint32_t reasonMask;
  uint32_t returnOnlyOnClose;
  uint64_t timeout;
  uint64_t bytesToWaitFor;
  uint64_t journalID;
};
static_assert(sizeof(ReadRequest) == 40);

using OpenFileByIdFn = HANDLE(WINAPI*)(HANDLE, void*, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD);

// Looked up by name, so the program still starts where kernel32 lacks it.
OpenFileByIdFn openFileById() {
  // A local static is initialised once even with several threads calling, so the lookup is not
  // repeated.
  static const OpenFileByIdFn kFn = [] {
    HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
    return k ? reinterpret_cast<OpenFileByIdFn>(reinterpret_cast<void*>(::GetProcAddress(k, "OpenFileById"))) : nullptr;
  }();
  return kFn;
}

// GetFinalPathNameByHandleW's answer without its \\?\ (or \\?\UNC\ → \\) prefix.
fh::Result<std::string> finalPath(HANDLE h) {
  std::wstring buf(260, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
  // When the buffer is too small the call returns the size needed, with the terminator; on success
  // it returns the length without it. So n at or above the buffer size means try again with more
  // room.
  if (n >= buf.size()) {
    buf.assign(n + 1, L'\0');
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
  }
  // Also catches a path that grew between the two calls.
  if (n == 0 || n >= buf.size()) return OsError("GetFinalPathNameByHandle", LastError());
  std::wstring_view p(buf.data(), n);
  // Tested first because the shorter prefix matches these paths too: \\?\UNC\server\share becomes
  // \\server\share.
  if (p.starts_with(LR"(\\?\UNC\)")) return "\\\\" + Narrow(p.substr(8));
  if (p.starts_with(LR"(\\?\)")) return Narrow(p.substr(4));
  return Narrow(p);
}

// CreateFile opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. Asking just for attributes is
// enough to learn its final path.
UniqueHandle openFolder(std::string_view path) {
  return UniqueHandle(::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

class WinVolume final : public internal::Volume {
 public:
  WinVolume(UniqueHandle h, std::string volume) : vol_(std::move(h)), volume_(std::move(volume)) {}

  fh::Result<internal::JournalData> Query() override {
    UsnJournalData d{};
    DWORD got = 0;
    if (!::DeviceIoControl(vol_.get(), FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &d, sizeof d, &got, nullptr)) {
      return OsError("query usn journal", LastError());
    }
    return internal::JournalData{d.id, d.first, d.next, d.lowestValid, d.max, d.maximumSize, d.allocationDelta};
  }

  fh::Result<> OpenRoot() override {
    // The backslash matters: "C:" alone would mean the current folder on that drive, not its root.
    root_ = openFolder(volume_ + "\\");
    if (!root_) return OsError("open volume root", LastError());
    return Ok();
  }

  fh::Result<std::string> Read(int64_t start, uint64_t journalID) override {
    // Every reason, without waiting for more records than there are.
    ReadRequest req{start, 0xFFFFFFFF, 0, 0, 0, journalID};
    std::string buf(kReadBuffer, '\0');
    DWORD got = 0;
    if (!::DeviceIoControl(vol_.get(), FSCTL_READ_USN_JOURNAL, &req, sizeof req, buf.data(), kReadBuffer, &got,
                           nullptr)) {
      return OsError("read usn journal", LastError());
    }
    // Cut to what was delivered, so the parser does not take the zero filling for records.
    buf.resize(got);
    return buf;
  }

  fh::Result<std::string> FolderPath(const internal::usnRecord& r) override {
    auto open = openFileById();
    if (!open) return Error("OpenFileById is not available");
    fileIDDescriptor d;
    d.idType = r.version == 3 ? 2 : 0;
    // An 8-byte identifier fills the first half and leaves the rest zero; the bound keeps a longer
    // one inside the field.
    std::memcpy(d.id, r.parentFRN.data(), std::min<size_t>(r.parentFRN.size(), sizeof d.id));
    // The root handle tells OpenFileById which volume to search, so OpenRoot must have succeeded
    // before this.
    UniqueHandle h(open(root_.get(), &d, FILE_READ_ATTRIBUTES, kShareAll, nullptr, FILE_FLAG_BACKUP_SEMANTICS));
    if (!h) return OsError("OpenFileById", LastError());
    return finalPath(h.get());
  }

 private:
  UniqueHandle vol_;
  UniqueHandle root_;
  const std::string volume_;
};

class WinPlatform final : public internal::Platform {
 public:
  fh::Result<std::unique_ptr<internal::Volume>> OpenVolume(std::string_view volume) override {
    // Without a trailing backslash, \\.\C: names the volume itself rather than its root folder.
    // Windows normally grants this to elevated processes only; a refusal ends as a full scan.
    UniqueHandle h(::CreateFileW(Widen(std::string(R"(\\.\)") + std::string(volume)).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!h) return OsError("open volume", LastError());
    return std::make_unique<WinVolume>(std::move(h), std::string(volume));
  }

  std::string CanonicalRoot(std::string_view root) override {
    // A root that cannot be opened or named falls back to the given text, cleaned.
    if (UniqueHandle h = openFolder(root)) {
      if (auto p = finalPath(h.get())) return internal::CleanPath(*p);
    }
    return internal::CleanPath(root);
  }

  bool Exists(std::string_view path) override {
    return ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
};

}  // namespace

bool Detector::Available(const Context&, std::string_view root) {
  WinPlatform p;
  auto v = p.OpenVolume(internal::VolumeOf(root));
  // Opening is not enough: a volume may have no active journal, which only the query reveals.
  return v && (*v)->Query().has_value();
}

fh::Result<changedet::Result> Detector::Changes(const Context&, std::string_view root, int64_t cursor) {
  WinPlatform p;
  // The plain result is wrapped as a success, so callers learn of trouble through FullScanNeeded.
  return internal::Changes(p, root, cursor);
}

}  // namespace fh::changedet::usn
