// Runs the control-plane test peer as a program of its own, for tests written outside C++ (the
// console's browser tests): the peer and, when rclone can run, its WebDAV storage on 127.0.0.1.
//   fh_control_peer_main <work dir>
// Prints one JSON line on stdout once everything is listening:
//   {"url": ..., "code": ..., "token": ..., "storagePort": ..., "storageDir": ...}
// storagePort is 0 and "storageSkipped" says why when rclone cannot run. Runs until stdin closes
// or SIGTERM/SIGINT arrives, then stops the storage and the peer.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/json.h"
#include "ca/ca.h"
#include "control/testdata/peer.h"
#include "enrolcode/enrolcode.h"

namespace {

int fail(const std::string& why) {
  std::cerr << "fh_control_peer_main: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace fh;
  if (argc != 2) return fail("usage: fh_control_peer_main <work dir>");
  const fs::path work = argv[1];
  std::error_code ec;
  fs::create_directories(work / "webdav", ec);
  if (ec) return fail("cannot create " + (work / "webdav").string() + ": " + ec.message());

  // Blocked before any thread starts, so that every thread leaves them to the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  control::testdata::Peer peer;
  std::string whyNot;
  auto storage = control::testdata::StartStorage(peer, work / "webdav", work / "rclone", whyNot);
  if (storage) peer.SetStoragePort(storage->Port());

  enrolcode::Code code;
  code.Token = peer.NewToken();
  code.Hosts = {"127.0.0.1"};
  code.Port = peer.Port();
  auto fp = ca::Fingerprint(peer.CACertPEM());
  std::copy(fp.digest.begin(), fp.digest.begin() + code.CA.size(), code.CA.begin());
  auto text = code.String();
  if (!text) return fail("cannot write the enrolment code: " + text.error().message());

  json::Value ready{{"url", peer.BaseURL()},
                    {"code", *text},
                    {"token", code.Token},
                    {"storagePort", storage ? storage->Port() : 0},
                    {"storageDir", (work / "webdav").string()}};
  if (!storage) ready["storageSkipped"] = whyNot;
  std::cout << json::Marshal(ready) << std::endl;

  // End of stdin (the test's end of the pipe closed, or the test died) stops the peer too.
  // Detached: nothing wakes a blocking read of stdin, and the process ends right after the
  // signal wait below, taking the thread with it.
  std::thread([] {
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&stopSignals, &sig);
  if (storage) storage->Stop();
  return 0;
}
