// The agent's one console per run: a listener, an address and a token that stay while the
// console behind them changes form (set-up, full, blocked).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "localapi/listener.h"
#include "localapi/server.h"

namespace fh::localapi {

class Console {
 public:
  // Listens on `addr` (checked with validateConsoleAddr), draws the token, answers 503
  // "console starting" until the first Serve, and publishes the endpoint file for the tray at
  // `endpointFile` (empty: the default path). A file that cannot be written is logged and the
  // console works without it. Fails with "console listen <addr>: <cause>".
  static Result<std::unique_ptr<Console>> Open(const std::string& addr, const std::string& endpointFile,
                                               ListenerLimits limits = {});
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // "http://<host:port>/?token=<token>": the launch address. Holds the token: print it to
  // standard output only, and log logSafeURL of it.
  const std::string& URL() const { return url_; }
  std::string Addr() const { return listener_->Addr(); }
  const std::string& Token() const { return token_; }

  // Puts a new Server made from `ports` behind the address. The console's token replaces the
  // ports' token and the current selection replaces theirs, so open pages and the tray keep
  // working and ticked folders survive. Requests already running finish on the previous Server.
  std::shared_ptr<Server> Serve(Ports ports);
  // The Server in force; null before the first Serve.
  std::shared_ptr<Server> Current() const;

  // Shuts the listener down (requests in progress get up to 3 seconds) and removes the endpoint
  // file when it was written. Idempotent.
  void Close();

 private:
  Console() = default;
  std::unique_ptr<Listener> listener_;
  std::string token_;
  std::string url_;
  std::string endpointFile_;  // the file written; empty when none was
  mutable std::mutex mu_;     // guards api_ and closed_
  std::shared_ptr<Server> api_;
  bool closed_ = false;
};

// The console address must be a literal loopback IP address with a port: "console addr %q: ..."
// when it does not split, "console addr host %q must be a loopback address (127.0.0.1 / ::1)"
// otherwise. Host names, localhost included, and an empty host are refused.
Result<> validateConsoleAddr(std::string_view addr);

// The address without its query, so the token never reaches the log; "(console address
// withheld)" when it does not parse.
std::string logSafeURL(std::string_view url);

}  // namespace fh::localapi
