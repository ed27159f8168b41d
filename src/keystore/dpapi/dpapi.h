// Sealing a secret to this machine's account so it can be kept on disk for unattended starts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace fh::keystore::dpapi {

// Seals and unseals secrets bound to the account that runs the agent. On Windows this is the
// Data Protection API (CRYPTPROTECT_UI_FORBIDDEN, the label as optional entropy). Elsewhere it
// is AES-256-GCM with a random 32-byte key kept in a file only this account may read, outside
// the repository folder, and the label as additional authenticated data: a blob opens only
// with the same label and the same key. Errors start with the operation's name. Stateless
// apart from the key file; safe to use from any thread.
class Store {
 public:
  // The default key location: $FERNHOLLOW_KEY_DIR, else the account's configuration folder
  // ($XDG_CONFIG_HOME or ~/.config)/fernhollow, else /etc/fernhollow. Unused on Windows.
  Store();
  explicit Store(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {}

  Result<std::string> Seal(const Context& ctx, std::string_view label, std::string_view plaintext) const;
  Result<std::string> Unseal(const Context& ctx, std::string_view label, std::string_view sealed) const;

  const std::filesystem::path& keyFile() const { return keyFile_; }

 private:
  std::filesystem::path keyFile_;
};

// Overwrites a secret's bytes with zeros before it is dropped.
void Wipe(std::string& s);

}  // namespace fh::keystore::dpapi
