// Restore jobs: starting one, watching it, cancelling it.
#include "base/files.h"

#include "localapi/server_impl.h"

namespace fh::localapi {

// Checks the request in full before starting a job, so a refused one starts nothing. The 202
// carries the job as Start returned it; its later state comes from handleRestoreStatus.
void Server::Impl::handleRestore(const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "POST")) return;
  RestoreRequest body;
  if (!decodeBody(req, resp, body)) return;
  if (body.SnapshotID.empty() || body.Target.empty()) {
    return WriteError(resp, 400, "snapshotId and target are required");
  }
  if (HasControlCharacter(body.Target)) {
    return WriteError(resp, 400, "the restore target must not contain control characters");
  }
  // A relative target would depend on the process's working directory. On Windows a path with a
  // root but no drive, such as \data, is not absolute either.
  if (!PathFromUtf8(body.Target).is_absolute()) {
    return WriteError(resp, 400, "the restore target must be an absolute path");
  }
  for (const auto& sel : body.Select) {
    if (HasControlCharacter(sel))
      return WriteError(resp, 400, "a restore selection must not contain control characters");
  }
  // The choice in force is stated in the reply: none or an unknown one means skip.
  if (body.Conflict != "overwrite" && body.Conflict != "keep-both") body.Conflict = "skip";
  auto job = restores->Start(body);
  if (!job) return WriteError(resp, 503, job.error().message());
  WriteJSON(resp, 202, json::Encode(*job));
}

// Without an id the reply is a list under "jobs"; with one it is that job alone, not wrapped in a
// key.
void Server::Impl::handleRestoreStatus(const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "GET")) return;
  std::string id = req.Query("id");
  if (id.empty()) {
    // Starts as an array so that having no jobs gives an empty list, not null.
    json::Value list = json::Value::array();
    for (const auto& j : restores->List()) list.push_back(json::Encode(j));
    return WriteJSON(resp, 200, json::Value{{"jobs", list}});
  }
  auto job = restores->Get(id);
  if (!job) return WriteError(resp, 404, "no such restore job");
  WriteJSON(resp, 200, json::Encode(*job));
}

void Server::Impl::handleRestoreCancel(const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "POST")) return;
  std::string id = req.Query("id");  // the body is not read
  if (id.empty()) return WriteError(resp, 400, "id required");
  if (!restores->Cancel(id)) return WriteError(resp, 404, "no running restore with that id");
  WriteJSON(resp, 200, json::Value{{"ok", true}});
}

}  // namespace fh::localapi
