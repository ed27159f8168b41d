// An rclone WebDAV server with mutual TLS, started for tests and benchmarks.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tlsbridge/testdata/pki.h"

namespace fh::tlsbridge::testdata {

class RcloneServer {
 public:
  virtual ~RcloneServer() = default;
  virtual int Port() const = 0;
  // Ends the server and waits for it; idempotent.
  virtual void Stop() = 0;
};

// Serves `root` on 127.0.0.1 with the server key pair, requiring client certificates signed by
// `clientCaPEM`; the PEM files and rclone's log go to `workDir`. Returns null with `whyNot`
// filled in when rclone cannot run on this machine.
std::unique_ptr<RcloneServer> StartRclone(const std::filesystem::path& root, const std::filesystem::path& workDir,
                                          const KeyPair& server, const std::string& clientCaPEM, std::string& whyNot);

// A loopback port nothing listens on at the moment of the call.
int FreePort();

}  // namespace fh::tlsbridge::testdata
