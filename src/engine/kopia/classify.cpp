// What Kopia's standard error says went wrong, the class of each failure, and the sentences that
// explain the common ones to a person. Kopia's words are read here and nowhere else: the rest of
// the agent knows a failure by its identity.
#include <array>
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

bool isAny(const Error& err, std::initializer_list<const Sentinel*> ids) {
  for (const Sentinel* s : ids) {
    if (err.is(*s)) return true;
  }
  return false;
}

// The identities a person is told about, the most telling first.
constexpr std::array<const Sentinel*, 6> kExplained = {
    &kOtherRepository, &kStorageNotEmpty, &kWrongPassphrase, &kRepositoryMissing, &kUnreachable, &kConnectFailed,
};

}  // namespace

const Sentinel* identify(std::string_view stderrText) {
  std::string s = ToLower(stderrText);
  // A full WebDAV server answers 507; Windows words a full disk its own way.
  if (containsAny(s, {"no space", "disk full", "quota exceeded", "not enough space on the disk"}) ||
      hasStatus(s, "507")) {
    return &kStorageFull;
  }
  if (containsAny(s, {"unsupported source", "source path is not a directory",
                      "contains a virus or potentially unwanted software"})) {
    return &kRefused;
  }
  // Kopia's own network errors ("dial tcp 10.0.0.5:443: ...") and their Windows wordings.
  if (containsAny(s, {"cannot reach the backup server at", "dial tcp", "no such host", "no route to host",
                      "network is unreachable", "connection refused", "actively refused", "host is down",
                      "network path was not found"})) {
    return &kConnectFailed;
  }
  if (s.find(kRepoMissing) != std::string::npos) return &kRepositoryMissing;
  // Rejected credentials do not heal by retrying.
  if (hasStatus(s, "401") || hasStatus(s, "403")) return &kRefused;
  // Kopia never prints these two in one message (creating stops at storage that is not
  // empty); the pair still means another repository is there.
  bool existing = s.find("found existing data in storage location") != std::string::npos;
  bool badPass = s.find("invalid repository password") != std::string::npos;
  if (existing && badPass) return &kOtherRepository;
  if (existing) return &kStorageNotEmpty;
  if (badPass) return &kWrongPassphrase;
  if (s.find("repository not initialized in the provided storage") != std::string::npos) {
    return &kRepositoryNotInitialized;
  }
  if (containsAny(s, {"blob not found", "connection reset", "i/o timeout", "timeout", "temporarily",
                      "device is not ready", "the device is not", "network path", "being used by another process",
                      "access is denied", "sharing violation", "eof"})) {
    return nullptr;
  }
  if (containsAny(s, {"invalid password", "unable to decrypt", "repository not initialized",
                      "certificate signed by unknown authority", "certificate has expired", "x509:"})) {
    return &kRefused;
  }
  return nullptr;
}

bool maintenanceOnly(std::string_view stderrText) {
  // Kopia saves a snapshot or a policy and then runs its automatic maintenance; a failure of
  // that maintenance exits 1 although the work itself was done.
  return ToLower(stderrText).find("running auto-maintenance") != std::string::npos;
}

core::ErrorClass classify(const Error* err) {
  if (err == nullptr) return {};
  using C = core::ErrorClass;
  if (isAny(*err, {&kNoSpace, &kStorageFull}) || isDiskFull(err->code())) return C::kCapacity;
  if (isAny(*err, {&kRepositoryReadOnly, &kSourceMissing, &kSourceUnreadable, &kRefused, &kWrongPassphrase,
                   &kOtherRepository, &kStorageNotEmpty, &kRepositoryNotInitialized})) {
    return C::kPermanent;
  }
  if (isAny(*err, {&kUnreachable, &kConnectFailed})) return C::kUnreachable;
  if (err->is(kRepositoryMissing)) return C::kRepositoryMissing;
  return C::kTransient;
}

bool RepositoryMissing(const Error& err) {
  return err.is(kRepositoryMissing) || err.is(kRepositoryNotInitialized);
}

const Sentinel* OpenOrCreateIdentity(const Error& createErr, const Error& connectErr) {
  if (createErr.is(kStorageNotEmpty) && connectErr.is(kWrongPassphrase)) return &kOtherRepository;
  for (const Sentinel* s : kExplained) {
    if (createErr.is(*s) || connectErr.is(*s)) return s;
  }
  return nullptr;
}

std::optional<std::string> Explain(const Error* err) {
  if (err == nullptr) return std::nullopt;
  if (err->is(kOtherRepository)) {
    return "The backup server's storage already holds backups protected by a different passphrase, so this machine "
           "cannot use it. If those backups are yours, connect again with the passphrase they were made with. If they "
           "are left over from an earlier installation, the server's administrator needs to point the server at an "
           "empty storage folder.";
  }
  if (err->is(kStorageNotEmpty)) {
    return "The backup server's storage folder contains files that are not a usable backup repository -- usually "
           "leftovers from an earlier installation. The server's administrator needs to point the server at an empty "
           "storage folder, or empty this one.";
  }
  if (err->is(kWrongPassphrase)) {
    return "The passphrase does not match the backups already on the server. Connect again with the passphrase those "
           "backups were made with.";
  }
  if (err->is(kRepositoryMissing)) {
    return "The backup server's storage no longer holds this machine's backups. The server's storage folder may have "
           "been changed, emptied or replaced.";
  }
  if (err->is(kUnreachable) || err->is(kConnectFailed)) {
    return "The backup server could not be reached. Check that it is switched on and on the same network; this "
           "machine will keep trying.";
  }
  return std::nullopt;
}

}  // namespace fh::engine::kopia
