// A control-plane server for tests: its own CA, one-time enrolment tokens, every endpoint, and a log of requests.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tlsbridge/testdata/pki.h"
#include "tlsbridge/testdata/rclone.h"

namespace fh::control::testdata {

using tlsbridge::testdata::KeyPair;

// One request as the peer received it.
struct Received {
  std::string method;
  std::string path;
  std::string clientCN;  // common name of the verified client certificate; empty without one
  std::string contentType;
  std::string body;
};

// A fixed answer for one method and path, replacing the peer's own handling.
struct Canned {
  Canned(int status = 200, std::string body = "") : status(status), body(std::move(body)) {}
  int status;
  std::string body;
};

// Serves the control-plane API over HTTPS on 127.0.0.1 (port chosen by the system) until it is
// destroyed. Requests other than "/api/ca" and "/api/enroll" need a client certificate issued
// by the peer's CA; the administration endpoints need the role "admin" (writes) or "viewer",
// "operator" or "admin" (reads). Thread-safe.
class Peer {
 public:
  struct Options {
    std::string caName = "Fernhollow test server CA";
    std::vector<std::string> ips = {"127.0.0.1"};
    std::vector<std::string> dnsNames = {"localhost"};
    std::string repoPassphrase;  // handed out at enrolment when not empty
    bool managedKeys = false;
    int storagePort = 0;
  };
  Peer();
  explicit Peer(Options o);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int Port() const;
  std::string BaseURL() const;  // "https://127.0.0.1:<port>"
  const std::string& CACertPEM() const;
  const KeyPair& ServerKeyPair() const;

  // A fresh one-time enrolment token; the first enrolment with it succeeds, any later one is
  // refused with 403 and "invalid or already-used enrollment token".
  std::string NewToken();
  // A client certificate issued directly (no token), with a role.
  KeyPair Identity(const std::string& clientID, const std::string& role);
  void SetStoragePort(int port);
  void SetRepoPassphrase(const std::string& passphrase, bool managedKeys);
  // Versions that "/api/version" reports; with neither set it answers 404.
  void SetVersions(const std::string& server, const std::string& latest);
  // A policy (JSON text) under an id, and the client it is assigned to.
  void PutPolicy(const std::string& id, const std::string& policyJSON);
  void AssignPolicy(const std::string& clientID, const std::string& policyID);
  // From now on answers `method path` with `answer`.
  void Can(const std::string& method, const std::string& path, Canned answer);
  // While set, connections are accepted and then left without a word (not even a handshake).
  void Stall(bool on);
  // While held, requests to `path` are received and logged at once but answered only after
  // Release (a request caught in the middle, for tests of what runs meanwhile).
  void Hold(const std::string& path);
  void Release(const std::string& path);

  std::vector<Received> Log() const;
  // Requests to `path` received so far.
  size_t Count(const std::string& path) const;
  // Run reports received in the agreed form (JSON texts).
  std::vector<std::string> Runs() const;
  // Run reports refused with 400 because a key, a type or a time's form was wrong: the reason,
  // ": " and the body.
  std::vector<std::string> RejectedRuns() const;
  // The administration state as "/api/admin/config" reports it (JSON text).
  std::string AdminConfigJSON() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// rclone serving `root` over WebDAV with the peer's server certificate, admitting only clients
// whose certificate the peer's CA issued. Null with `whyNot` filled in when rclone cannot run.
std::unique_ptr<tlsbridge::testdata::RcloneServer> StartStorage(const Peer& peer, const std::filesystem::path& root,
                                                                const std::filesystem::path& workDir,
                                                                std::string& whyNot);

}  // namespace fh::control::testdata
