#include <windows.h>

#include <utility>

#include "base/environ.h"
#include "base/unique_handle.h"
#include "base/utf16.h"
#include "tray/session.h"

namespace fh::tray {

namespace {

class HandleWriter final : public Writer {
 public:
  explicit HandleWriter(UniqueHandle h) : h_(std::move(h)) {}
  Result<size_t> Write(std::string_view bytes) override {
    DWORD n = 0;
    if (!::WriteFile(h_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
      return OsError("write tray log", LastError());
    }
    return static_cast<size_t>(n);
  }

 private:
  UniqueHandle h_;
};

}  // namespace

Result<SingleInstance> SingleInstance::acquire(const std::string& name) {
  // The session's namespace: every signed-in user of the machine gets a tray of their own.
  auto full = Widen("Local\\" + name);
  HANDLE h = ::CreateMutexW(nullptr, FALSE, full.c_str());
  if (h == nullptr) return OsError("CreateMutexW", LastError());
  SingleInstance s;
  s.handle_ = reinterpret_cast<intptr_t>(h);
  // ERROR_ALREADY_EXISTS (183): another instance created it first. The handle stays open for
  // the life of this object either way; only the first holder counts.
  s.held_ = ::GetLastError() != ERROR_ALREADY_EXISTS;
  return s;
}

SingleInstance::SingleInstance(SingleInstance&& o) noexcept
    : handle_(std::exchange(o.handle_, -1)), held_(std::exchange(o.held_, false)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& o) noexcept {
  if (this != &o) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(o.handle_, -1);
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

SingleInstance::~SingleInstance() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::string userCacheDir() {
  if (auto x = Getenv("LOCALAPPDATA"); x && !x->empty()) return *x;
  return "";
}

Result<std::shared_ptr<Writer>> openTruncated(const std::string& path) {
  // Not shared for writing: a second tray (refused by the mutex) cannot interleave lines.
  UniqueHandle h(::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return OsError("CreateFileW " + path, LastError());
  return std::shared_ptr<Writer>(std::make_shared<HandleWriter>(std::move(h)));
}

}  // namespace fh::tray
