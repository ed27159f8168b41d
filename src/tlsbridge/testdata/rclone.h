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
// `clientCaPEM`; the PEM files and rclone's log go to `workDir`. `port` 0 picks a free port (and
// another when that one is taken before rclone binds it); a fixed port lets a test stop the
// server and start it again where its clients point. Returns null with `whyNot` filled in when
// rclone cannot run on this machine.
std::unique_ptr<RcloneServer> StartRclone(const std::filesystem::path& root, const std::filesystem::path& workDir,
                                          const KeyPair& server, const std::string& clientCaPEM, std::string& whyNot,
                                          int port = 0);

// A loopback port nothing listens on at the moment of the call.
int FreePort();

}  // namespace fh::tlsbridge::testdata
