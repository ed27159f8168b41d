#include <windows.h>

#include <string>

#include "agent/instance.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unique_handle.h"

namespace fh::agent {

struct InstanceLock::Impl {
  UniqueHandle file;  // opened without write sharing: nobody else can open it to write
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceLock::~InstanceLock() = default;

namespace {

Error lastError(const std::string& op) {
  return OsError(op, LastError());
}

// The holder's id; readers share both reading and writing so they fit beside the holder.
std::string readPid(const std::filesystem::path& path) {
  UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return {};
  char buf[32] = {};
  DWORD n = 0;
  if (!::ReadFile(h.get(), buf, sizeof(buf) - 1, &n, nullptr) || n == 0) return {};
  long long pid = 0;
  if (!ParseInt(TrimSpace(std::string_view(buf, n)), pid) || pid <= 0) return {};
  return std::to_string(pid);
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> LockState(const std::string& stateDB) {
  auto path = lockPathFor(stateDB);
  if (auto r = MakeOwnerOnlyDirs(path.parent_path()); !r) return std::move(r.error()).wrap("lock state");
  UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
      return Error(kAlreadyRunning, alreadyRunningSentence(readPid(path)));
    }
    ::SetLastError(err);
    return lastError("lock state: open " + PathToUtf8(path));
  }
  std::string pid = std::to_string(::GetCurrentProcessId()) + "\r\n";
  DWORD written = 0;
  if (!::SetEndOfFile(h.get()) ||
      !::WriteFile(h.get(), pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr)) {
    return lastError("lock state: write " + PathToUtf8(path));
  }
  (void)::FlushFileBuffers(h.get());
  auto impl = std::make_unique<InstanceLock::Impl>();
  impl->file = std::move(h);
  return std::make_unique<InstanceLock>(std::move(impl));
}

}  // namespace fh::agent
