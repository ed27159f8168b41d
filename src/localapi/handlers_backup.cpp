// The backup endpoints: saved backups, status, starting backups, history, snapshots, browsing.
#include <map>

#include "core/types.h"
#include "localapi/server_impl.h"
#include "localapi/status.h"

namespace fh::localapi {
namespace {

struct RunBody {
  std::string ID;
};
template <class V>
void JsonFields(V& v, RunBody& r) {
  v("id", r.ID);
}

struct runAllResult {
  std::vector<std::string> Started;
  std::map<std::string, std::string> Failed;
};
template <class V>
void JsonFields(V& v, runAllResult& r) {
  v("started", r.Started, json::kEmptyAsArray);
  v("failed", r.Failed, json::kOmitEmpty);
}

json::Value sourcesReply(const std::vector<SavedSource>& list) {
  return json::Value{{"sources", json::Encode(list)}};
}

// Adds "pausedUntil" when scheduled backups are paused, so an answer says so.
void withPause(json::Value& v, const std::optional<Time>& until) {
  if (until) v["pausedUntil"] = json::Encode(*until);
}

// The pause length of a POST /api/pause body: {"hours": N}, N a whole number of hours.
Result<int> pauseHours(std::string_view body) {
  const std::string wantBody =
      fmt::format("send the pause length as {{\"hours\": N}} with N from 1 to {}", kMaxPauseHours);
  auto v = json::ParseFirst(body);
  // A body that is not JSON, is not an object or lacks the key gets the message with the example
  // body; a wrong value gets the range message below.
  if (!v || !v->is_object() || !v->contains("hours")) return Error(wantBody);
  const json::Value& h = (*v)["hours"];
  const std::string wantRange = fmt::format("hours must be a whole number from 1 to {}", kMaxPauseHours);
  if (!h.is_number()) return Error(wantRange);
  double hours = h.get<double>();
  // The range is tested first because converting a double outside int's range is undefined. The
  // negated form also refuses NaN. The second test refuses fractions: 2.5 becomes 2, which
  // differs, while 2.0 passes as 2.
  if (!(hours >= 1 && hours <= kMaxPauseHours) || hours != static_cast<double>(static_cast<int>(hours))) {
    return Error(wantRange);
  }
  return static_cast<int>(hours);
}

}  // namespace

void Server::Impl::handleSources(const Context& ctx, const Request& req, Response& resp) {
  if (!saver) return WriteError(resp, 501, kNoSaver);
  if (req.method == "GET") {
    auto list = saver->SavedSources(ctx);
    if (!list) return WriteFailure(resp, list.error());
    return WriteJSON(resp, 200, sourcesReply(*list));
  }
  if (!allowMethod(req, resp, "POST")) return;
  SaveOptions opts;
  if (!decodeBody(req, resp, opts)) return;
  if (auto r = validateSaveOptions(opts); !r) return WriteError(resp, 400, r.error().message());
  std::vector<selection::Source> sources;
  {
    std::lock_guard lock(sel->mu);
    sources = sel->set.Sources();
  }
  // The port runs without the lock; the selection stays as it is, so a failed save can be retried.
  auto list = saver->SaveSelection(ctx, sources, opts);
  if (!list) return WriteFailure(resp, list.error());
  WriteJSON(resp, 200, sourcesReply(*list));
}

void Server::Impl::handleSource(const Context& ctx, const Request& req, Response& resp) {
  if (!saver) return WriteError(resp, 501, kNoSaver);
  // Relies on routing only paths that start with this prefix here: substr throws when the path is
  // shorter than the prefix's 12 characters. "/api/source/abc" leaves "abc".
  std::string rest = req.path.substr(std::string_view("/api/source/").size());
  // The path is already decoded, so an id sent with %2F shows its slash here and is refused; one
  // sent with %252F still holds %2F and passes.
  if (rest.empty() || rest.find('/') != std::string::npos) {
    return WriteError(resp, 400, "a single backup id is required");
  }
  // The path was decoded once already; the id is decoded once more as a path segment.
  auto id = Unescape(rest, false);
  if (!id) return WriteError(resp, 400, "bad backup id");
  Result<std::vector<SavedSource>> list;
  if (req.method == "PATCH") {
    SaveOptions opts;
    if (!decodeBody(req, resp, opts)) return;
    if (auto r = validateSaveOptions(opts); !r) return WriteError(resp, 400, r.error().message());
    list = saver->UpdateSource(ctx, *id, opts);
  } else if (req.method == "DELETE") {
    list = saver->DeleteSource(ctx, *id);
  } else {
    return WriteError(resp, 405, kMethodNotAllowed);
  }
  if (!list) return WriteFailure(resp, list.error());
  WriteJSON(resp, 200, sourcesReply(*list));
}

// Serves the cached reply text while it is usable, else asks the operator and stores the new text.
// The lock covers only the cache fields, not the operator's calls, so a slow build does not block
// requests that can use the old text. A maximum age of zero skips the cache both ways.
void Server::Impl::handleStatus(const Context& ctx, const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "GET")) return;
  const Duration maxAge = oper->StatusMaxAge();
  auto serve = [&resp](const std::string& body) {
    resp.status = 200;
    resp.Set("Content-Type", "application/json");
    resp.body = body;
  };
  uint64_t epoch = 0;
  if (maxAge > Duration::zero()) {
    std::unique_lock lock(status.mu);
    // A text counts only if it was built in the current epoch. It is then served while young
    // enough, or at any age while another request is building, so one request refreshes and the
    // rest get the old text at once. With no text for this epoch, each request builds its own.
    if (status.body && status.builtEpoch == status.epoch &&
        (status.building || clock->Now().Sub(status.builtAt) < maxAge)) {
      // This shared pointer keeps the text alive after the unlock, even if another request puts a
      // new one in the cache meanwhile.
      auto body = status.body;
      lock.unlock();
      return serve(*body);
    }
    status.building = true;
    // The epoch is taken before the statuses are read. If it moves from 7 to 8 during the build,
    // the text is stored as 7, fails the check above and is rebuilt by the next request instead of
    // passing for current.
    epoch = status.epoch;
  }
  auto st = oper->Statuses(ctx);
  Time builtAt = clock->Now();
  std::shared_ptr<std::string> body;
  if (st) {
    json::Value v{{"sources", json::Encode(*st)}};
    withPause(v, oper->PausedUntil(ctx));
    body = std::make_shared<std::string>(json::Marshal(v) + "\n");
  }
  if (maxAge > Duration::zero()) {
    std::lock_guard lock(status.mu);
    // Cleared on failure too; left set, it would keep the old text in service past its age. A
    // failed build leaves the previous text and its time alone, so a later request tries again.
    status.building = false;
    if (body) {
      status.body = body;
      status.builtAt = builtAt;
      status.builtEpoch = epoch;
    }
  }
  if (!st) return WriteFailure(resp, st.error());
  serve(*body);
}

void Server::Impl::handlePause(const Context& ctx, const Request& req, Response& resp) {
  // Checked here by hand because this endpoint takes two methods, while requireOperator is given
  // one.
  if (!oper) return WriteError(resp, 501, kNoOperator);
  json::Value v = json::Value::object();
  if (req.method == "POST") {
    auto hours = pauseHours(req.body);
    if (!hours) return WriteError(resp, 400, hours.error().message());
    auto until = oper->Pause(ctx, std::chrono::hours(*hours));
    if (!until) return WriteFailure(resp, until.error());
    v["ok"] = true;
    withPause(v, *until);
  } else if (req.method == "DELETE") {
    if (auto r = oper->Resume(ctx); !r) return WriteFailure(resp, r.error());
    v["ok"] = true;
  } else {
    return WriteError(resp, 405, kMethodNotAllowed);
  }
  WriteJSON(resp, 200, v);
}

void Server::Impl::handleRun(const Context& ctx, const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "POST")) return;
  RunBody body;
  if (!decodeBody(req, resp, body)) return;
  auto outcome = oper->RunNow(ctx, body.ID);
  if (!outcome) return WriteFailure(resp, outcome.error());
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["outcome"] = outcome->str();
  withPause(v, oper->PausedUntil(ctx));  // a manual backup runs anyway; the page says why others wait
  WriteJSON(resp, 200, v);
}

void Server::Impl::handleRunAll(const Context& ctx, const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "POST")) return;
  // The body carries nothing; an empty or undecodable one is accepted.
  auto st = oper->Statuses(ctx);
  if (!st) return WriteFailure(resp, st.error());
  runAllResult out;
  // Backups are started one after another, and a refusal does not stop the loop. The reply is 200
  // even when each one failed, so the caller has to look at "failed".
  for (const auto& s : *st) {
    auto r = oper->RunNow(ctx, s.ID);
    if (r) {
      out.Started.push_back(s.Name);
    } else {
      out.Failed[s.Name] = r.error().message();
    }
  }
  json::Value v = json::Encode(out);
  withPause(v, oper->PausedUntil(ctx));
  WriteJSON(resp, 200, v);
}

void Server::Impl::handleRuns(const Context& ctx, const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "GET")) return;
  std::string source = req.Query("source");
  if (source.empty()) return WriteError(resp, 400, "source required");
  long long limit = 25;
  if (std::string text = req.Query("limit"); !text.empty()) {
    // Zero, negative and unreadable limits are refused, while large ones are lowered: 0 gives 400,
    // 900 becomes 500. Capping comes before the cast to int below, so the value fits.
    if (!ParseInt(text, limit) || limit <= 0) return WriteError(resp, 400, "limit must be a positive number");
    if (limit > 500) limit = 500;
  }
  auto runs = oper->Runs(ctx, source, static_cast<int>(limit));
  if (!runs) return WriteFailure(resp, runs.error());
  WriteJSON(resp, 200, json::Value{{"runs", json::Encode(*runs)}});
}

void Server::Impl::handleSnapshots(const Context& ctx, const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "GET")) return;
  std::string source = req.Query("source");
  if (source.empty()) return WriteError(resp, 400, "source required");
  auto snaps = oper->Snapshots(ctx, source);
  if (!snaps) return WriteFailure(resp, snaps.error());
  WriteJSON(resp, 200, json::Value{{"snapshots", json::Encode(*snaps)}});
}

void Server::Impl::handleBrowse(const Context& ctx, const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "GET")) return;
  std::string snapshot = req.Query("snapshot");
  if (snapshot.empty()) return WriteError(resp, 400, "snapshot required");
  auto entries = oper->Browse(ctx, snapshot, req.Query("path"));
  if (!entries) return WriteFailure(resp, entries.error());
  WriteJSON(resp, 200, json::Value{{"entries", json::Encode(*entries)}});
}

void Server::Impl::handleSearch(const Context& ctx, const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "GET")) return;
  std::string snapshot = req.Query("snapshot");
  if (snapshot.empty()) return WriteError(resp, 400, "snapshot required");
  std::string q(TrimSpace(req.Query("q")));
  // A query too short after trimming gets an empty result, not an error, and no search is run. The
  // length is in bytes, so a single two-byte UTF-8 letter passes.
  if (q.size() < 2) return WriteJSON(resp, 200, json::Encode(SearchResult{}));
  long long limit = 0;
  // Unlike the limit in handleRuns, an unreadable one is no error here: it becomes 0 and the clamp
  // picks the value used.
  if (!ParseInt(req.Query("limit"), limit)) limit = 0;
  auto found = oper->Search(ctx, snapshot, q, core::ClampSearchLimit(limit));
  if (!found) return WriteFailure(resp, found.error());
  WriteJSON(resp, 200, json::Encode(*found));
}

}  // namespace fh::localapi
