/*
 * Builds one console context from its ports and answers its requests. New moves the ports into a
 * shared Impl, and the handler made over it sends whatever gets through secure to route, which
 * picks an endpoint or a web page by path. The handlers here check their port and the method
 * before doing any work, then fill in the Response. Once route returns, a request other than GET
 * or HEAD raises the status epoch, so a status answer cached earlier counts as out of date.
 */
#include "localapi/server.h"

#include "buildinfo/buildinfo.h"
#include "diag/diag.h"
#include "crypto/random.h"
#include "localapi/security.h"
#include "localapi/server_impl.h"
#include "localapi/status.h"

#include "core/ranges.h"
#include "scheduler/cron.h"
#include "webui/webui.h"

namespace fh::localapi {
namespace {

// Takes every write whole into memory, so Write always reports the full length and its caller
// never has to deal with a short write or an error.
class BufferWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    buf.append(bytes);
    return bytes.size();
  }
  std::string buf;
};

// Pages and assets answer GET alone, so even HEAD gets 405. The headers are set only when Serve
// supplies a value, which keeps empty Location and Content-Type lines out of the answer.
void serveStatic(const webui::Files& files, std::string_view path, const Request& req, Response& resp) {
  if (!allowMethod(req, resp, "GET")) return;
  auto r = webui::Serve(files, path, req.rawQuery);
  if (r.status == 404) return WriteError(resp, 404, "404 page not found");
  resp.status = r.status;
  if (!r.location.empty()) resp.Set("Location", r.location);
  if (!r.contentType.empty()) resp.Set("Content-Type", r.contentType);
  resp.body = std::string(r.body);
}

}  // namespace

std::string randToken() {
  return crypto::RandomHex(32);
}

// The comparison is case-sensitive: "get" does not pass for "GET". On false the 405 is already
// written, so the caller must return without touching resp again.
bool allowMethod(const Request& req, Response& resp, std::string_view method) {
  if (req.method == method) return true;
  WriteError(resp, 405, kMethodNotAllowed);
  return false;
}

// Moves the ports out of p, which is spent afterwards. The clock is kept as a bare pointer and not
// owned, so it has to outlive this object and everything that still holds it.
Server::Impl::Impl(Ports& p, Clock& c)
    : token(p.token.empty() ? randToken() : std::move(p.token)),
      saver(std::move(p.saver)),
      oper(std::move(p.oper)),
      discoverer(std::move(p.discoverer)),
      setuper(std::move(p.setuper)),
      diagnose(std::move(p.diagnose)),
      problem(std::move(p.problem)),
      update(std::move(p.update)),
      connection(std::move(p.connection)),
      sel(p.sel ? std::move(p.sel) : std::make_shared<SharedSelection>(p.caseSensitive)),
      clock(&c),
      hostname(p.hostname ? std::move(p.hostname) : std::function<std::string()>(diag::Hostname)),
      restores(std::move(p.restores)) {
  // Tests the members, because p's own pointers have been moved from by now. The lambda holds its
  // own copy of the operator's pointer, so the operator lives as long as the jobs that call it.
  // With neither jobs nor an operator in the ports, restores stays null.
  if (!restores && oper) {
    restores = std::make_shared<RestoreJobs>(
        [op = oper](const Context& ctx, const RestoreRequest& req, const Operator::RestoreProgressFunc& progress) {
          return op->Restore(ctx, req, progress);
        },
        c);
  }
}

// The ports arrive by value, so Impl can empty them without touching an object the caller still
// uses.
std::shared_ptr<Server> Server::New(Ports ports) {
  Clock& clock = ports.clock ? *ports.clock : SystemClock();
  return std::shared_ptr<Server>(new Server(std::make_shared<Impl>(ports, clock)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
  // The handler holds the state, not the Server, so either may be released first.
  std::shared_ptr<Impl> state = impl_;
  handler_ = std::make_shared<const localapi::Handler>(
      secure(impl_->token, [state](const Context& ctx, const Request& req, Response& resp) {
        state->route(ctx, req, resp);
        // Raised after route, not before: a status answer built while the change was still under
        // way then carries the older epoch and is not taken for current. The method alone decides,
        // so a request that route answered with an error raises it too.
        if (req.method != "GET" && req.method != "HEAD") state->changed();
      }));
}

const std::string& Server::Token() const {
  return impl_->token;
}
std::shared_ptr<SharedSelection> Server::Selection() const {
  return impl_->sel;
}

// Drops nothing from the cache; raising the count is enough to make the stored answer outdated.
// The lock is needed because requests run concurrently.
void Server::Impl::changed() {
  std::lock_guard lock(status.mu);
  ++status.epoch;
}

// API paths are compared whole and case-sensitively, so "/api/run" does not catch "/api/run-all"
// and a trailing slash makes a different path. "/api/source/" is matched as a prefix because more
// of the path follows it.
void Server::Impl::route(const Context& ctx, const Request& req, Response& resp) {
  const std::string& p = req.path;
  if (p.starts_with("/api/")) {
    if (p == "/api/fs/roots") return handleRoots(req, resp);
    if (p == "/api/fs/list") return handleList(req, resp);
    if (p == "/api/fs/states") return handleStates(req, resp);
    if (p == "/api/fs/suggested") return handleSuggested(req, resp);
    if (p == "/api/selection") return handleSelection(req, resp);
    if (p == "/api/sources") return handleSources(ctx, req, resp);
    if (p.starts_with("/api/source/")) return handleSource(ctx, req, resp);
    if (p == "/api/status") return handleStatus(ctx, req, resp);
    if (p == "/api/run") return handleRun(ctx, req, resp);
    if (p == "/api/run-all") return handleRunAll(ctx, req, resp);
    if (p == "/api/pause") return handlePause(ctx, req, resp);
    if (p == "/api/snapshots") return handleSnapshots(ctx, req, resp);
    if (p == "/api/runs") return handleRuns(ctx, req, resp);
    if (p == "/api/browse") return handleBrowse(ctx, req, resp);
    if (p == "/api/search") return handleSearch(ctx, req, resp);
    if (p == "/api/restore") return handleRestore(req, resp);
    if (p == "/api/restore/status") return handleRestoreStatus(req, resp);
    if (p == "/api/restore/cancel") return handleRestoreCancel(req, resp);
    if (p == "/api/discover") return handleDiscover(ctx, req, resp);
    if (p == "/api/setup") return handleSetup(ctx, req, resp);
    if (p == "/api/about") return handleAbout(req, resp);
    if (p == "/api/diagnostics") return handleDiagnostics(req, resp);
    // Any other /api/ path falls through to the pages and gets their "not found".
  }
  // Cuts seven of the eight characters of "/shared/" so that the slash stays: "/shared/app.css" is
  // looked up as "/app.css".
  if (p.starts_with("/shared/")) return serveStatic(webui::Assets(), p.substr(7), req, resp);
  serveStatic(webui::Web(), p, req, resp);
}

bool Server::Impl::requireOperator(const Request& req, Response& resp, std::string_view method) {
  if (!oper) {
    WriteError(resp, 501, kNoOperator);
    return false;
  }
  return allowMethod(req, resp, method);
}

Result<> Server::Impl::validateCron(const std::string& cron) {
  if (TrimSpace(cron).empty()) return {};  // the agent applies its default
  // Only the expression is on trial, so catch-up is off and the jitter is zero. The time found is
  // thrown away; only a failure to work it out matters.
  auto next = scheduler::NextAfter(core::Schedule{cron, false, 0}, clock->Now());
  if (!next) return Error("schedule: " + next.error().message());
  return {};  // an expression that never fires still passes
}

Result<> Server::Impl::validateSaveOptions(const SaveOptions& o) {
  // The expression goes first so that a bad one is reported with the "schedule: " prefix. The
  // first check to fail decides the answer, and later ones are not run.
  if (auto r = validateCron(o.Cron); !r) return r;
  if (auto r = core::CheckSchedule(core::Schedule{o.Cron, o.Catchup, o.JitterSec}); !r) return r;
  const auto& k = o.Retention;
  return core::CheckRetention(
      core::RetentionPolicy{.Hourly = k.Hourly, .Daily = k.Daily, .Weekly = k.Weekly, .Monthly = k.Monthly});
}

// "diagnostics" is sent as true or false in every answer, while the other extras are left out when
// there is nothing to say, so a client can test for the key. The problem and update ports are
// asked again on each request.
void Server::Impl::handleAbout(const Request& req, Response& resp) {
  if (!allowMethod(req, resp, "GET")) return;
  json::Value v = json::Encode(buildinfo::Get());
  v["diagnostics"] = static_cast<bool>(diagnose);
  if (problem) {
    if (auto text = problem(); !text.empty()) v["problem"] = text;
  }
  if (update) {
    if (auto notice = update()) v["update"] = json::Encode(*notice);
  }
  if (connection) v["connection"] = json::Encode(*connection);
  WriteJSON(resp, 200, v);
}

void Server::Impl::handleDiscover(const Context& ctx, const Request& req, Response& resp) {
  // The port is checked before the method, so without a discoverer even a wrong method gets 501.
  if (!discoverer) return WriteError(resp, 501, "server discovery is not available in this context");
  if (!allowMethod(req, resp, "GET")) return;
  auto servers = discoverer->Discover(ctx);
  if (!servers) return WriteFailure(resp, servers.error());
  WriteJSON(resp, 200, json::Value{{"servers", json::Encode(*servers)}});
}

void Server::Impl::handleSetup(const Context& ctx, const Request& req, Response& resp) {
  if (!setuper) return WriteError(resp, 501, "server setup is not available in this context");
  if (!allowMethod(req, resp, "POST")) return;
  SetupRequest body;
  // A body that does not decode has been answered with 400 by decodeBody, and the port is not
  // called.
  if (!decodeBody(req, resp, body)) return;
  auto r = setuper->Setup(ctx, body);
  // A set-up failure is something the user can correct in the form unless it says otherwise.
  if (!r) return WriteFailure(resp, r.error(), 400);
  json::Value v = json::Value::object();
  v["managedKeys"] = r->ManagedKeys;
  v["needsRestart"] = r->NeedsRestart;
  v["ok"] = true;
  WriteJSON(resp, 200, v);
}

void Server::Impl::handleDiagnostics(const Request& req, Response& resp) {
  // Here the method comes before the port: without diagnostics a POST gets 405 and a GET gets 404.
  if (!allowMethod(req, resp, "GET")) return;
  if (!diagnose) return WriteError(resp, 404, "diagnostics are not available in this context");
  // The whole bundle is built before anything is sent, so a failure can still be answered.
  BufferWriter buf;
  if (auto r = diagnose(buf); !r) {
    return WriteError(resp, 500, "could not build the diagnostics bundle: " + r.error().message());
  }
  // Local time makes the stamp in the file name agree with the clock the user sees.
  std::string name = diag::FileName("client", hostname(), clock->Now().Local());
  resp.status = 200;
  resp.Set("Content-Type", "application/zip");
  resp.Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  resp.body = std::move(buf.buf);
}

}  // namespace fh::localapi
