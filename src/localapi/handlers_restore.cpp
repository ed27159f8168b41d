// Restore jobs: starting one, watching it, cancelling it.
#include <thread>

#include "base/files.h"

#include "localapi/server_impl.h"

namespace fh::localapi {
namespace {

// A restore that wrote nothing or left files out says so in a sentence, not only in counts.
RestoreSummary withMessage(RestoreSummary s) {
  if (!s.Message.empty() || s.FilesSkipped == 0) return s;
  std::string why = s.Skipped.empty() ? "" : ": " + s.Skipped.front().Reason;
  if (s.FilesRestored == 0) {
    s.Message = fmt::format("nothing was restored: {} {} skipped{}", s.FilesSkipped,
                            s.FilesSkipped == 1 ? "item was" : "items were", why);
  } else {
    s.Message = fmt::format("{} {} restored and {} skipped{}", s.FilesRestored, s.FilesRestored == 1 ? "file" : "files",
                            s.FilesSkipped, why);
  }
  return s;
}

}  // namespace

void Server::Impl::handleRestore(const std::shared_ptr<Impl>& self, const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "POST")) return;
  RestoreRequest body;
  if (!decodeBody(req, resp, body)) return;
  if (body.SnapshotID.empty() || body.Target.empty()) {
    return WriteError(resp, 400, "snapshotId and target are required");
  }
  if (HasControlCharacter(body.Target)) {
    return WriteError(resp, 400, "the restore target must not contain control characters");
  }
  if (!PathFromUtf8(body.Target).is_absolute()) {
    return WriteError(resp, 400, "the restore target must be an absolute path");
  }
  for (const auto& sel : body.Select) {
    if (HasControlCharacter(sel))
      return WriteError(resp, 400, "a restore selection must not contain control characters");
  }
  // The choice in force is stated in the reply: none or an unknown one means skip.
  if (body.Conflict != "overwrite" && body.Conflict != "keep-both") body.Conflict = "skip";
  auto [jobCtx, job] =
      restores.Start(RestoreJob{{}, body.SnapshotID, body.Target, body.Conflict, std::nullopt, std::nullopt});
  // The task holds the state it needs, so a restore goes on until it returns even when this
  // console is rebuilt or closed meanwhile (its job record is then forgotten with the registry).
  std::thread([self, ctx = jobCtx, id = job.Life.ID, body] {
    auto r = self->oper->Restore(ctx, body, [&](const RestoreProgress& p) {
      self->restores.Update(id, [&](RestoreJob& j) { j.Progress = p; });
    });
    std::optional<Error> err;
    if (!r) {
      err = r.error();
    } else {
      self->restores.Update(id, [&](RestoreJob& j) { j.Result = withMessage(*r); });
    }
    self->restores.Finish(id, err, ctx.Done());
  }).detach();
  WriteJSON(resp, 202, json::Encode(job));
}

void Server::Impl::handleRestoreStatus(const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "GET")) return;
  std::string id = req.Query("id");
  if (id.empty()) {
    json::Value list = json::Value::array();
    for (const auto& j : restores.List()) list.push_back(json::Encode(j));
    return WriteJSON(resp, 200, json::Value{{"jobs", list}});
  }
  auto job = restores.Get(id);
  if (!job) return WriteError(resp, 404, "no such restore job");
  WriteJSON(resp, 200, json::Encode(*job));
}

void Server::Impl::handleRestoreCancel(const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "POST")) return;
  std::string id = req.Query("id");  // the body is not read
  if (id.empty()) return WriteError(resp, 400, "id required");
  if (!restores.Stop(id)) return WriteError(resp, 404, "no running restore with that id");
  WriteJSON(resp, 200, json::Value{{"ok", true}});
}

}  // namespace fh::localapi
