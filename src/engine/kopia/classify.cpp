// Classes of Kopia failures and the sentences that explain the common ones to a person.
#include <initializer_list>

#include "base/text.h"
#include "engine/kopia/internal.h"

namespace fh::engine::kopia {
namespace {

bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// True when an HTTP status appears as Kopia's WebDAV client reports it: "...: 507" with no
// digit after it.
bool hasStatus(std::string_view s, std::string_view code) {
  std::string needle = ": " + std::string(code);
  for (size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + 1)) {
    size_t end = at + needle.size();
    if (end == s.size() || s[end] < '0' || s[end] > '9') return true;
  }
  return false;
}

}  // namespace

bool isUnreachable(std::string_view s) {
  return containsAny(
      s, {"cannot reach the backup server at", "dial tcp", "no such host", "no route to host", "network is unreachable",
          "connection refused", "actively refused", "host is down", "network path was not found"});
}

core::ErrorClass classify(const Error* err) {
  if (err == nullptr) return {};
  using C = core::ErrorClass;
  // Failures already named in words carry their class in their identity.
  if (err->is(kNoSpace)) return C::kCapacity;
  if (err->is(kRepositoryReadOnly) || err->is(kSourceMissing) || err->is(kSourceUnreadable)) return C::kPermanent;
  std::string s = ToLower(err->message());
  // A full WebDAV server answers 507; Windows words a full disk its own way.
  if (containsAny(s, {"no space", "disk full", "quota exceeded", "not enough space on the disk"}) ||
      hasStatus(s, "507")) {
    return C::kCapacity;
  }
  if (containsAny(s, {"unsupported source", "source path is not a directory"})) return C::kPermanent;
  if (s.find("contains a virus or potentially unwanted software") != std::string::npos) return C::kPermanent;
  if (isUnreachable(s)) return C::kUnreachable;
  if (s.find(kRepoMissing) != std::string::npos) return C::kRepositoryMissing;
  // Rejected credentials do not heal by retrying.
  if (hasStatus(s, "401") || hasStatus(s, "403")) return C::kPermanent;
  if (containsAny(s, {"blob not found", "connection reset", "i/o timeout", "timeout", "temporarily",
                      "device is not ready", "the device is not", "network path", "being used by another process",
                      "access is denied", "sharing violation", "eof"})) {
    return C::kTransient;
  }
  if (containsAny(s,
                  {"invalid password", "invalid repository password", "unable to decrypt", "repository not initialized",
                   "certificate signed by unknown authority", "certificate has expired", "x509:"})) {
    return C::kPermanent;
  }
  return C::kTransient;
}

core::ErrorClass classifyRestore(const Error& err) {
  std::string s = ToLower(err.message());
  if (containsAny(s, {"not enough space on the disk", "no space left on device"})) return core::ErrorClass::kCapacity;
  return classify(&err);
}

bool RepositoryMissing(const Error& err) {
  if (classify(&err) == core::ErrorClass::kRepositoryMissing) return true;
  return ToLower(err.message()).find("repository not initialized in the provided storage") != std::string::npos;
}

std::optional<std::string> Explain(const Error* err) {
  if (err == nullptr) return std::nullopt;
  std::string s = ToLower(err->message());
  bool existing = s.find("found existing data in storage location") != std::string::npos;
  bool badPass = s.find("invalid repository password") != std::string::npos;
  if (existing && badPass) {
    return "The backup server's storage already holds backups protected by a different passphrase, so this machine "
           "cannot use it. If those backups are yours, connect again with the passphrase they were made with. If they "
           "are left over from an earlier installation, the server's administrator needs to point the server at an "
           "empty storage folder.";
  }
  if (existing) {
    return "The backup server's storage folder contains files that are not a usable backup repository -- usually "
           "leftovers from an earlier installation. The server's administrator needs to point the server at an empty "
           "storage folder, or empty this one.";
  }
  if (badPass) {
    return "The passphrase does not match the backups already on the server. Connect again with the passphrase those "
           "backups were made with.";
  }
  if (s.find(kRepoMissing) != std::string::npos) {
    return "The backup server's storage no longer holds this machine's backups. The server's storage folder may have "
           "been changed, emptied or replaced.";
  }
  if (isUnreachable(s)) {
    return "The backup server could not be reached. Check that it is switched on and on the same network; this "
           "machine will keep trying.";
  }
  return std::nullopt;
}

}  // namespace fh::engine::kopia
