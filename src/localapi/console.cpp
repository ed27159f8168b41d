/*
 * Binds the console's loopback listener once, then swaps the handler behind it as the console
 * changes form. Open must come first, since it makes the listener and the token that Serve passes
 * on to each new Server. mu_ guards that swap, and Close ends the listener before it removes the
 * published file.
 */
#include "localapi/console.h"

#include <filesystem>

#include "base/files.h"
#include "base/logger.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "consoleendpoint/consoleendpoint.h"
#include "localapi/security.h"

namespace fh::localapi {

Result<> validateConsoleAddr(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return hp.error().wrap(fmt::format("console addr {}", Quote(addr)));
  if (!IsLoopbackIP(hp->Host)) {
    return Errorf("console addr host {} must be a loopback address (127.0.0.1 / ::1)", Quote(hp->Host));
  }
  return {};
}

std::string logSafeURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "(console address withheld)";
  auto end = url.find_first_of("?#");
  return std::string(url.substr(0, end));
}

Result<std::unique_ptr<Console>> Console::Open(const std::string& addr, const std::string& endpointFile,
                                               ListenerLimits limits) {
  if (auto r = validateConsoleAddr(addr); !r) return r.error();
  auto ln = Listener::Listen(addr, limits);
  if (!ln) return ln.error().wrap("console listen " + addr);
  std::unique_ptr<Console> c(new Console());
  c->listener_ = std::move(*ln);
  c->token_ = randToken();
  c->url_ = "http://" + c->listener_->Addr() + "/?token=" + c->token_;
  std::string file = endpointFile.empty() ? consoleendpoint::DefaultPath() : endpointFile;
  if (auto w = consoleendpoint::Write(file, c->url_, c->listener_->Addr(), c->token_, consoleendpoint::ProcessID());
      !w) {
    LogWarnf("Fernhollow: could not publish console endpoint for the tray: {}", w.error().message());
  } else {
    // Set only after a successful write, so a failed one leaves Close nothing to remove.
    c->endpointFile_ = file;
  }
  return c;
}

Console::~Console() {
  Close();
}

std::shared_ptr<Server> Console::Serve(Ports ports) {
  std::lock_guard lock(mu_);
  ports.token = token_;
  // The first Serve keeps the selection that came in ports; later ones take over the previous
  // Server's.
  if (api_) ports.sel = api_->Selection();
  api_ = Server::New(std::move(ports));
  listener_->SetHandler(api_->Handler());
  return api_;
}

std::shared_ptr<Server> Console::Current() const {
  std::lock_guard lock(mu_);
  return api_;
}

void Console::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Runs outside mu_, so Serve and Current do not wait out the 3 seconds behind it.
  listener_->Close(3s);
  if (!endpointFile_.empty()) {
    std::error_code ec;
    std::filesystem::remove(PathFromUtf8(endpointFile_), ec);
  }
}

}  // namespace fh::localapi
