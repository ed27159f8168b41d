// AES-256-GCM through OpenSSL's direct AES and GCM functions, and the system's random source.
// The EVP interface would load OpenSSL's provider and random-generator machinery on the first
// seal, about 2 MB that stays resident in the agent for the one short secret it opens at start.
// The direct functions produce the same format (EVP's AES-256-GCM with a 12-byte nonce).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/modes.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/environ.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "crypto/random.h"
#include "keystore/dpapi/dpapi.h"

namespace fh::keystore::dpapi {
namespace {

constexpr std::string_view kMagic = "FHS1";  // format of a sealed blob: magic, nonce, ciphertext, tag
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// AES-256-GCM keyed with `key` and the nonce, with `label` as additional data. The expanded
// key is wiped when the cipher goes.
class Gcm {
 public:
  Gcm(const std::string& key, const unsigned char* nonce, std::string_view label) {
    AES_set_encrypt_key(reinterpret_cast<const unsigned char*>(key.data()), 256, &aes_);
    gcm_ = CRYPTO_gcm128_new(&aes_, reinterpret_cast<block128_f>(AES_encrypt));
    ok_ = gcm_ != nullptr;
    if (ok_) CRYPTO_gcm128_setiv(gcm_, nonce, kNonceLen);
    ok_ = ok_ && CRYPTO_gcm128_aad(gcm_, reinterpret_cast<const unsigned char*>(label.data()), label.size()) == 0;
  }
  ~Gcm() {
    if (gcm_) CRYPTO_gcm128_release(gcm_);
    OPENSSL_cleanse(&aes_, sizeof aes_);
  }
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  bool Encrypt(std::string_view in, unsigned char* out, unsigned char* tag) {
    if (!ok_ || CRYPTO_gcm128_encrypt(gcm_, reinterpret_cast<const unsigned char*>(in.data()), out, in.size()) != 0) {
      return false;
    }
    CRYPTO_gcm128_tag(gcm_, tag, kTagLen);
    return true;
  }
  // False when the tag does not match: another key or label, or altered bytes.
  bool Decrypt(const unsigned char* in, size_t n, unsigned char* out, const unsigned char* tag) {
    return ok_ && CRYPTO_gcm128_decrypt(gcm_, in, out, n) == 0 && CRYPTO_gcm128_finish(gcm_, tag, kTagLen) == 0;
  }

 private:
  AES_KEY aes_{};
  GCM128_CONTEXT* gcm_ = nullptr;
  bool ok_ = false;
};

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
  if (!crypto::RandomBytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeyLen)) {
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
  if (!crypto::RandomBytes(nonce, kNonceLen)) {
    Wipe(*key);
    return Error("seal: no randomness");
  }
  bool ok = Gcm(*key, nonce, label).Encrypt(plaintext, body, body + plaintext.size());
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
  std::string out(bodyLen, '\0');
  bool ok =
      Gcm(*key, nonce, label).Decrypt(body, bodyLen, reinterpret_cast<unsigned char*>(out.data()), body + bodyLen);
  Wipe(*key);
  if (!ok) {
    Wipe(out);
    return Error("unseal: the secret was sealed with another key or label, or is damaged");
  }
  return out;
}

}  // namespace fh::keystore::dpapi
