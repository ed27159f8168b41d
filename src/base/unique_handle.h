// Owners of Win32 handles and LocalAlloc'd memory (Windows platform files only).
#pragma once

#include <windows.h>

#include <system_error>
#include <utility>

namespace fh {

// Sole owner of a HANDLE, which it closes on destruction or when given another. Null and
// INVALID_HANDLE_VALUE both count as empty, since Win32 calls report failure with one or the
// other.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    // Without this test a self-move would close the handle and leave the object empty.
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_ = nullptr;
};

// Frees memory that a Win32 call allocated with LocalAlloc.
template <class T>
class LocalPtr {
 public:
  LocalPtr() = default;
  LocalPtr(const LocalPtr&) = delete;
  LocalPtr& operator=(const LocalPtr&) = delete;
  ~LocalPtr() {
    if (p_ != nullptr) ::LocalFree(reinterpret_cast<HLOCAL>(p_));
  }
  // For calls that return memory through a T**. Use it once per object: a second call's pointer
  // would replace the first without freeing it.
  T** out() { return &p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Call it straight after the failing call, as later Win32 calls may overwrite the thread's error
// code.
inline std::error_code LastError() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

}  // namespace fh
