// The backup endpoints: saved backups, status, starting backups, history, snapshots, browsing.
#include <map>

#include "localapi/server_impl.h"

namespace fh::localapi {
namespace {

struct runBody {
  std::string ID;
};
template <class V>
void JsonFields(V& v, runBody& r) {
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

}  // namespace

void Server::Impl::handleSources(const Context& ctx, const Request& req, Response& resp) {
  if (!saver) return WriteError(resp, 501, kNoSaver);
  if (req.method == "GET") {
    auto list = saver->SavedSources(ctx);
    if (!list) return WriteError(resp, 500, list.error().message());
    return WriteJSON(resp, 200, sourcesReply(*list));
  }
  if (!allowMethod(req, resp, "POST")) return;
  SaveOptions opts;
  if (!decodeBody(req, resp, opts)) return;
  if (auto r = validateCron(opts.Cron); !r) return WriteError(resp, 400, r.error().message());
  std::vector<selection::Source> sources;
  {
    std::lock_guard lock(sel->mu);
    sources = sel->set.Sources();
  }
  // The port runs without the lock; the selection stays as it is, so a failed save can be retried.
  auto list = saver->SaveSelection(ctx, sources, opts);
  if (!list) return WriteError(resp, 500, list.error().message());
  WriteJSON(resp, 200, sourcesReply(*list));
}

void Server::Impl::handleSource(const Context& ctx, const Request& req, Response& resp) {
  if (!saver) return WriteError(resp, 501, kNoSaver);
  std::string rest = req.path.substr(std::string_view("/api/source/").size());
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
    if (auto r = validateCron(opts.Cron); !r) return WriteError(resp, 400, r.error().message());
    list = saver->UpdateSource(ctx, *id, opts);
  } else if (req.method == "DELETE") {
    list = saver->DeleteSource(ctx, *id);
  } else {
    return WriteError(resp, 405, kMethodNotAllowed);
  }
  // An unknown id is the expected failure.
  if (!list) return WriteError(resp, 404, list.error().message());
  WriteJSON(resp, 200, sourcesReply(*list));
}

void Server::Impl::handleStatus(const Context& ctx, const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "GET")) return;
  auto st = oper->Statuses(ctx);
  if (!st) return WriteError(resp, 500, st.error().message());
  WriteJSON(resp, 200, json::Value{{"sources", json::Encode(*st)}});
}

void Server::Impl::handleRun(const Context& ctx, const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "POST")) return;
  runBody body;
  if (!decodeBody(req, resp, body)) return;
  auto outcome = oper->RunNow(ctx, body.ID);
  if (!outcome) return WriteError(resp, 503, outcome.error().message());
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["outcome"] = outcome->str();
  WriteJSON(resp, 200, v);
}

void Server::Impl::handleRunAll(const Context& ctx, const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "POST")) return;
  // The body carries nothing; an empty or undecodable one is accepted.
  auto st = oper->Statuses(ctx);
  if (!st) return WriteError(resp, 500, st.error().message());
  runAllResult out;
  for (const auto& s : *st) {
    auto r = oper->RunNow(ctx, s.ID);
    if (r) {
      out.Started.push_back(s.Name);
    } else {
      out.Failed[s.Name] = r.error().message();
    }
  }
  WriteJSON(resp, 200, json::Encode(out));
}

void Server::Impl::handleRuns(const Context& ctx, const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "GET")) return;
  std::string source = req.Query("source");
  if (source.empty()) return WriteError(resp, 400, "source required");
  long long limit = 25;
  if (std::string text = req.Query("limit"); !text.empty()) {
    if (!ParseInt(text, limit) || limit <= 0) return WriteError(resp, 400, "limit must be a positive number");
    if (limit > 500) limit = 500;
  }
  auto runs = oper->Runs(ctx, source, static_cast<int>(limit));
  if (!runs) return WriteError(resp, 500, runs.error().message());
  WriteJSON(resp, 200, json::Value{{"runs", json::Encode(*runs)}});
}

void Server::Impl::handleSnapshots(const Context& ctx, const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "GET")) return;
  std::string source = req.Query("source");
  if (source.empty()) return WriteError(resp, 400, "source required");
  auto snaps = oper->Snapshots(ctx, source);
  if (!snaps) return WriteError(resp, 500, snaps.error().message());
  WriteJSON(resp, 200, json::Value{{"snapshots", json::Encode(*snaps)}});
}

void Server::Impl::handleBrowse(const Context& ctx, const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "GET")) return;
  std::string snapshot = req.Query("snapshot");
  if (snapshot.empty()) return WriteError(resp, 400, "snapshot required");
  auto entries = oper->Browse(ctx, snapshot, req.Query("path"));
  if (!entries) return WriteError(resp, 500, entries.error().message());
  WriteJSON(resp, 200, json::Value{{"entries", json::Encode(*entries)}});
}

void Server::Impl::handleSearch(const Context& ctx, const Request& req, Response& resp) {
  if (!requireOperator(req, resp, "GET")) return;
  std::string snapshot = req.Query("snapshot");
  if (snapshot.empty()) return WriteError(resp, 400, "snapshot required");
  std::string q(TrimSpace(req.Query("q")));
  if (q.size() < 2) return WriteJSON(resp, 200, json::Encode(SearchResult{}));
  long long limit = 0;
  if (!ParseInt(req.Query("limit"), limit)) limit = 0;
  if (limit <= 0) limit = 200;
  if (limit > 1000) limit = 1000;
  auto found = oper->Search(ctx, snapshot, q, static_cast<int>(limit));
  if (!found) return WriteError(resp, 500, found.error().message());
  WriteJSON(resp, 200, json::Encode(*found));
}

}  // namespace fh::localapi
