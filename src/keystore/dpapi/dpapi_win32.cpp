/*
 * Seals and unseals through the Windows Data Protection API, which manages the keys itself, so the
 * key file path plays no part. Seal and Unseal wrap their views as DATA_BLOBs and hand the system
 * call to run as a lambda; run turns its outcome into a Result.
 */
#include <windows.h>
#include <wincrypt.h>

#include "base/unique_handle.h"
#include "keystore/dpapi/dpapi.h"

namespace fh::keystore::dpapi {
namespace {

// Borrows the view's bytes without copying, so they must outlive the system call. The const_cast
// is there because DATA_BLOB has a non-const pointer; the calls below use these blobs as input.
DATA_BLOB blob(std::string_view b) {
  DATA_BLOB d{};
  d.cbData = static_cast<DWORD>(b.size());
  d.pbData = b.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(b.data()));
  return d;
}

// One routine for both directions: the system call, its name for the error, then a copy of
// the output and LocalFree of the system's buffer.
template <class Call>
Result<std::string> run(const char* name, Call call) {
  DATA_BLOB out{};
  // The error code is read right after the failed call, before another system call can replace it.
  if (!call(&out)) return OsError(name, LastError());
  std::string result;
  if (out.cbData > 0 && out.pbData != nullptr) result.assign(reinterpret_cast<char*>(out.pbData), out.cbData);
  if (out.pbData != nullptr) ::LocalFree(out.pbData);
  return result;
}

}  // namespace

Store::Store() = default;

Result<std::string> Store::Seal(const Context&, std::string_view label, std::string_view plaintext) const {
  DATA_BLOB in = blob(plaintext);
  DATA_BLOB entropy = blob(label);
  return run("CryptProtectData", [&](DATA_BLOB* out) {
    // An empty label becomes null entropy. Unseal does the same, so both directions agree.
    return ::CryptProtectData(&in, nullptr, label.empty() ? nullptr : &entropy, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN, out);
  });
}

Result<std::string> Store::Unseal(const Context&, std::string_view label, std::string_view sealed) const {
  DATA_BLOB in = blob(sealed);
  DATA_BLOB entropy = blob(label);
  return run("CryptUnprotectData", [&](DATA_BLOB* out) {
    return ::CryptUnprotectData(&in, nullptr, label.empty() ? nullptr : &entropy, nullptr, nullptr,
                                CRYPTPROTECT_UI_FORBIDDEN, out);
  });
}

}  // namespace fh::keystore::dpapi
