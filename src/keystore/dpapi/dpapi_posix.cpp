#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/environ.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "keystore/dpapi/dpapi.h"

namespace fh::keystore::dpapi {
namespace {

constexpr std::string_view kMagic = "FHS1";  // format of a sealed blob: magic, nonce, ciphertext, tag
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::filesystem::path defaultKeyFile() {
  std::string dir = Getenv("FERNHOLLOW_KEY_DIR").value_or("");
  if (!dir.empty()) return PathFromUtf8(dir) / "seal.key";
  std::string xdg = Getenv("XDG_CONFIG_HOME").value_or("");
  if (!xdg.empty()) return PathFromUtf8(xdg) / "fernhollow" / "seal.key";
  std::string home = Getenv("HOME").value_or("");
  if (!home.empty()) return PathFromUtf8(home) / ".config" / "fernhollow" / "seal.key";
  return "/etc/fernhollow/seal.key";
}

// Reads the key; with `create`, makes a fresh random one when there is none. The file is
// created exclusively, so two processes racing end up using the same key.
Result<std::string> loadKey(const std::filesystem::path& p, bool create) {
  auto key = ReadFile(p);
  if (key) {
    if (key->size() != kKeyLen) return Errorf("sealing key {} is damaged ({} bytes)", p.string(), key->size());
    if (!IsOwnerOnly(p)) return Errorf("sealing key {} may be read by others; it must be mode 0600", p.string());
    return key;
  }
  if (!create || key.error().code() != std::errc::no_such_file_or_directory) {
    return key.error().wrap("read sealing key");
  }
  if (auto r = MakeOwnerOnlyDirs(p.parent_path()); !r) return r.error().wrap("create sealing key folder");
  std::string fresh(kKeyLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(kKeyLen)) != 1) {
    return Error("generate sealing key: no randomness");
  }
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return loadKey(p, false);
    return OsError("create sealing key " + p.string(), {errno, std::generic_category()});
  }
  if (::write(fd.get(), fresh.data(), fresh.size()) != static_cast<ssize_t>(fresh.size()) || ::fsync(fd.get()) != 0) {
    int e = errno;
    ::unlink(p.c_str());
    return OsError("write sealing key " + p.string(), {e, std::generic_category()});
  }
  return fresh;
}

}  // namespace

Store::Store() : keyFile_(defaultKeyFile()) {}

Result<std::string> Store::Seal(const Context&, std::string_view label, std::string_view plaintext) const {
  auto key = loadKey(keyFile_, true);
  if (!key) return key.error().wrap("seal");
  std::string out(kMagic);
  out.resize(kMagic.size() + kNonceLen + plaintext.size() + kTagLen);
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kMagic.size());
  auto* body = nonce + kNonceLen;
  if (RAND_bytes(nonce, kNonceLen) != 1) return Error("seal: no randomness");
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  bool ok =
      c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), nonce) == 1 &&
      EVP_EncryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(label.data()),
                        static_cast<int>(label.size())) == 1 &&
      EVP_EncryptUpdate(c.get(), body, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(c.get(), body + n, &n) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, body + plaintext.size()) == 1;
  Wipe(*key);
  if (!ok) return Error("seal: encryption failed");
  return out;
}

Result<std::string> Store::Unseal(const Context&, std::string_view label, std::string_view sealed) const {
  if (sealed.size() < kMagic.size() + kNonceLen + kTagLen || !sealed.starts_with(kMagic)) {
    return Error("unseal: not a sealed secret (too short or unknown format)");
  }
  auto key = loadKey(keyFile_, false);
  if (!key) return key.error().wrap("unseal");
  auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kMagic.size());
  const unsigned char* body = nonce + kNonceLen;
  size_t bodyLen = sealed.size() - kMagic.size() - kNonceLen - kTagLen;
  std::string tag(sealed.substr(sealed.size() - kTagLen));
  std::string out(bodyLen, '\0');
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  bool ok =
      c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), nonce) == 1 &&
      EVP_DecryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(label.data()),
                        static_cast<int>(label.size())) == 1 &&
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n, body, static_cast<int>(bodyLen)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &n) == 1;
  Wipe(*key);
  if (!ok) {
    Wipe(out);
    return Error("unseal: the secret was sealed with another key or label, or is damaged");
  }
  return out;
}

}  // namespace fh::keystore::dpapi
