#include "localapi/console.h"

#include <filesystem>

#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "consoleendpoint/consoleendpoint.h"
#include "localapi/security.h"

namespace fh::localapi {
namespace {

// Go's net.SplitHostPort: a port part must be present; IPv6 hosts come in brackets.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return Error("missing ']' in address");
    if (end + 1 >= addr.size() || addr[end + 1] != ':') return Error("missing port in address");
    return std::make_pair(std::string(addr.substr(1, end - 1)), std::string(addr.substr(end + 2)));
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error("missing port in address");
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return Error("too many colons in address");
  return std::make_pair(std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1)));
}

}  // namespace

Result<> validateConsoleAddr(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return hp.error().wrap(fmt::format("console addr {}", Quote(addr)));
  auto ip = parseIP(hp->first);
  bool loopback = ip && (ip->is_v4() ? ip->to_v4().is_loopback() : ip->to_v6().is_loopback());
  if (!loopback) {
    return Errorf("console addr host {} must be a loopback address (127.0.0.1 / ::1)", Quote(hp->first));
  }
  return {};
}

std::string logSafeURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "(console address withheld)";
  auto end = url.find_first_of("?#");
  return std::string(url.substr(0, end));
}

Result<std::unique_ptr<Console>> Console::Open(const std::string& addr, const std::string& endpointFile) {
  if (auto r = validateConsoleAddr(addr); !r) return r.error();
  auto ln = Listener::Listen(addr);
  if (!ln) return ln.error().wrap("console listen " + addr);
  std::unique_ptr<Console> c(new Console());
  c->listener_ = std::move(*ln);
  c->token_ = randToken();
  c->url_ = "http://" + c->listener_->Addr() + "/?token=" + c->token_;
  std::string file = endpointFile.empty() ? consoleendpoint::DefaultPath() : endpointFile;
  if (auto w = consoleendpoint::Write(file, c->url_, c->listener_->Addr(), c->token_, consoleendpoint::ProcessID());
      !w) {
    Logf("Fernhollow: could not publish console endpoint for the tray: {}", w.error().message());
  } else {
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
  listener_->Close(3s);
  if (!endpointFile_.empty()) {
    std::error_code ec;
    std::filesystem::remove(PathFromUtf8(endpointFile_), ec);
  }
}

}  // namespace fh::localapi
