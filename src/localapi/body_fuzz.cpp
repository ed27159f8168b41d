// Fuzz entry point: a request to the console with any body is answered, never with a server
// error. The first line is "METHOD /path?query", the rest is the body.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "localapi/fake.h"
#include "localapi/security.h"
#include "localapi/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fh;
  using namespace fh::localapi;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view head = text.substr(0, nl);
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos) return 0;
  auto split = SplitTarget(std::string(head.substr(sp + 1)));
  if (!split) return 0;

  // A fresh console per input, so every answer depends on this input alone. Restores
  // finish at once (with a failure) instead of waiting for a verdict.
  auto oper = std::make_shared<fake::Operator>();
  oper->ReleaseRestores(Error("restore stopped by the fuzzer"));
  oper->runNow["id:/data"] = RunOutcome(std::string(RunOutcome::kQueued));
  Ports p;
  p.token = std::string(64, 'a');
  p.saver = std::make_shared<fake::Saver>();
  p.oper = oper;
  p.setuper = std::make_shared<fake::Setuper>();
  p.discoverer = std::make_shared<fake::Discoverer>();
  p.hostname = [] { return std::string("fuzz-host"); };
  auto server = Server::New(std::move(p));

  Request req;
  req.method = std::string(head.substr(0, sp));
  req.path = split->first;
  req.rawQuery = split->second;
  req.headers = {{"Host", "127.0.0.1:8080"}, {std::string(kTokenHeader), std::string(64, 'a')}};
  req.body = std::string(text.substr(nl + 1));
  Response resp;
  (*server->Handler())(Context::Background(), req, resp);
  if (resp.status < 200 || (resp.status >= 500 && resp.status != 501)) std::abort();
  if (resp.status >= 400 && resp.body.empty()) std::abort();
  return 0;
}
