// Connecting a machine to its backup server: enrolment codes, enrolment, the stored certificate,
// the sealed passphrase, connection.json, and the console ports that start it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent.h"
#include "agent/config.h"
#include "base/context.h"
#include "base/error.h"
#include "control/control.h"
#include "localapi/console.h"
#include "localapi/records.h"

namespace fh::agent {

// One stay in set-up or blocked mode: the console it is offered on and the signal that set-up
// has completed. Thread-safe.
class SetupAgent {
 public:
  SetupAgent(std::string url, std::function<void()> stop) : url_(std::move(url)), stop_(std::move(stop)) {}
  ~SetupAgent() { Close(); }
  const std::string& URL() const { return url_; }
  // The first call marks set-up complete; later calls do nothing.
  void markConfigured();
  // Waits until set-up completes (true), `limit` passes or ctx ends (false).
  bool WaitConfigured(const Context& ctx, Duration limit);
  bool Configured() const;
  // Stops a console this mode started itself; the shared console stays.
  void Close();

 private:
  const std::string url_;
  std::function<void()> stop_;
  mutable std::mutex mu;
  std::condition_variable_any cv_;
  bool done_ = false;
};

// The console of set-up or blocked mode: the shared console switched to the set-up ports, or a
// console of its own on the configured address (127.0.0.1 with a system-chosen port without one).
Result<std::shared_ptr<SetupAgent>> openSetupWith(localapi::Console* console, const std::string& problem,
                                                  const Config& cfg);

// A set-up arrived while another one was still running; it changed nothing.
inline constexpr Sentinel kSetupBusy{
    "another set-up of this machine is still running; wait until it has finished, then try again if it did not "
    "connect",
    ErrorKind::kUnavailable};

// Runs one set-up: resolves an enrolment code when one is given, enrols unless this machine
// already holds a certificate from this CA for this identity, stores the certificate, seals the
// passphrase (the server's wins over a typed one), writes connection.json and the reconnect
// marker. Returns whether the server manages the repository keys. Set-ups run one at a time: one
// that arrives while another runs fails at once with kSetupBusy and touches nothing. Errors are
// sentences for the person at the console.
Result<bool> SetupConnection(const Context& ctx, localapi::SetupRequest req, const Config& cfg);

struct ResolvedCode {
  std::string controlURL;
  std::string caPEM;
  std::string token;
};
// Asks every host of the code for the server's CA at once (nothing else is sent before its
// fingerprint matches) and takes the first matching host in the code's order. `caPEM` is the
// matching certificate alone; whatever else the host sent with it is dropped.
Result<ResolvedCode> resolveCode(const Context& ctx, const std::string& text);
Result<> applyCode(const Context& ctx, localapi::SetupRequest& req, const Config& cfg);
Result<std::string> storageURLFor(const std::string& controlURL, int port);
std::string defaultClientID();
// The address rewritten to use the server's name when a TLS handshake to that name works.
std::string preferNamedHost(const Context& ctx, const std::string& address, const std::string& name,
                            const std::string& caPEM);
bool enrolledWith(const std::string& caPEM, const std::string& clientID, const Config& cfg);
Error explainEnrolError(Error e);
// control/client-cert.pem (0644) and control/client-key.pem (owner only) in RepoBaseDir.
Result<> storeClientCert(const Config& cfg, const std::string& certPEM, const std::string& keyPEM);
inline constexpr std::string_view kServerCAFile = "server-ca.pem";

// The control-plane client of normal mode: the stored certificate, or an enrolment with the
// configuration file's token when there is none.
Result<control::Client> openControl(const Context& ctx, const Config& cfg);

// The console's set-up and discovery ports. `completed` runs after every successful set-up: in
// set-up mode it marks the mode configured, in the full console it asks the agent to reopen. It
// answers whether the agent takes up the new connection by itself; when it does not, the set-up's
// answer says the agent needs a restart.
class ConnectBackend final : public localapi::Setuper, public localapi::Discoverer {
 public:
  ConnectBackend(Config cfg, std::function<bool()> completed)
      : cfg_(std::move(cfg)), completed_(std::move(completed)) {}
  Result<localapi::SetupResult> Setup(const Context& ctx, const localapi::SetupRequest& req) override;
  Result<std::vector<localapi::DiscoveredServer>> Discover(const Context& ctx) override;

 private:
  const Config cfg_;
  std::function<bool()> completed_;
};

// The full console's ports with set-up and discovery added: a completed set-up asks `agent` to
// reopen with the new connection behind the same console, or answers that a restart is needed
// when the agent has no reopen channel.
localapi::Ports withConnectPorts(localapi::Ports p, const std::shared_ptr<Agent>& agent);

}  // namespace fh::agent
