// The folder picker's endpoints: drive roots, folder pages, row states, suggestions, selection.
#include <map>

#include "fsbrowse/fsbrowse.h"
#include "localapi/server_impl.h"

namespace fh::localapi {
namespace {

constexpr std::string_view kControlInPath = "the path must not contain control characters";

// One bad path refuses the whole request; an empty list passes.
bool anyControl(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (HasControlCharacter(p)) return true;
  }
  return false;
}

// Missing and unreadable numbers both become 0, while a negative one is returned as it is.
int64_t atoiOrZero(const std::string& s) {
  long long n = 0;
  return ParseInt(s, n) ? n : 0;
}

struct StatesBody {
  std::vector<std::string> Paths;
};
template <class V>
void JsonFields(V& v, StatesBody& r) {
  v("paths", r.Paths);
}

struct SelectionBody {
  std::string Action;
  std::string Path;
  std::vector<std::string> Paths;
};
template <class V>
void JsonFields(V& v, SelectionBody& r) {
  v("action", r.Action);
  v("path", r.Path);
  v("paths", r.Paths);
}

}  // namespace

void Server::Impl::handleRoots(const Request& req, Response& resp) {
  if (!allowMethod(req, resp, "GET")) return;
  auto roots = fsbrowse::Roots();
  if (!roots) return WriteError(resp, 500, roots.error().message());
  json::Value rows = json::Value::array();
  {
    // One lock spans the loop, so the rows show the selection at a single moment.
    std::lock_guard lock(sel->mu);
    for (const auto& r : *roots) rows.push_back(withState(r, sel->set.State(r.Path)));
  }
  WriteJSON(resp, 200, json::Value{{"roots", rows}});
}

void Server::Impl::handleList(const Request& req, Response& resp) {
  if (!allowMethod(req, resp, "GET")) return;
  std::string path = req.Query("path");
  if (path.empty()) return WriteError(resp, 400, "path required");
  if (HasControlCharacter(path)) return WriteError(resp, 400, kControlInPath);
  // The folder is read without the lock; only the states are taken under it.
  auto page = fsbrowse::List(path, atoiOrZero(req.Query("offset")), atoiOrZero(req.Query("limit")));
  // A failed listing is answered as the client's error, since the path came from the request;
  // failed roots above are a 500.
  if (!page) return WriteError(resp, 400, page.error().message());
  json::Value rows = json::Value::array();
  {
    std::lock_guard lock(sel->mu);
    for (const auto& e : page->Entries) rows.push_back(withState(e, sel->set.State(e.Path)));
  }
  json::Value v = json::Value::object();
  // Ad-hoc replies list their keys in sorted order, as an encoded map does.
  v["entries"] = std::move(rows);
  v["offset"] = page->Offset;
  v["total"] = page->Total;
  WriteJSON(resp, 200, v);
}

void Server::Impl::handleStates(const Request& req, Response& resp) {
  if (!allowMethod(req, resp, "POST")) return;
  StatesBody body;
  if (!decodeBody(req, resp, body)) return;
  if (anyControl(body.Paths)) return WriteError(resp, 400, kControlInPath);
  // A path sent twice gives one entry, since the map is keyed by the path exactly as sent.
  std::map<std::string, std::string> states;
  {
    std::lock_guard lock(sel->mu);
    for (const auto& p : body.Paths) states[p] = std::string(selection::Text(sel->set.State(p)));
  }
  WriteJSON(resp, 200, json::Value{{"states", json::Encode(states)}});
}

void Server::Impl::handleSuggested(const Request& req, Response& resp) {
  if (!allowMethod(req, resp, "GET")) return;
  auto found = fsbrowse::Suggested();
  json::Value rows = json::Value::array();
  {
    std::lock_guard lock(sel->mu);
    for (const auto& s : found) rows.push_back(withState(s, sel->set.State(s.Path)));
  }
  WriteJSON(resp, 200, json::Value{{"suggested", rows}});
}

// Takes the selection lock itself, so callers must have released it. The three lists are read
// under one lock and therefore agree with each other.
json::Value Server::Impl::selectionReply() {
  std::lock_guard lock(sel->mu);
  json::Value v = json::Value::object();
  v["excludes"] = json::Encode(sel->set.Excludes());
  v["includes"] = json::Encode(sel->set.Includes());
  v["sources"] = json::Encode(sel->set.Sources());
  return v;
}

void Server::Impl::handleSelection(const Request& req, Response& resp) {
  if (req.method == "GET") return WriteJSON(resp, 200, selectionReply());
  if (!allowMethod(req, resp, "POST")) return;
  SelectionBody body;
  if (!decodeBody(req, resp, body)) return;
  // The single path joins the list, so both forms run through the same check and loops; it goes
  // last when a request sends both.
  if (!body.Path.empty()) body.Paths.push_back(body.Path);
  // Checked before anything changes, so a bad path leaves the selection as it was, even for
  // "clear", which uses no paths.
  if (anyControl(body.Paths)) return WriteError(resp, 400, kControlInPath);
  {
    // The whole batch is applied under one lock, so other requests see none of it or all of it.
    // The block ends before selectionReply locks again.
    std::lock_guard lock(sel->mu);
    if (body.Action == "select") {
      for (const auto& p : body.Paths) sel->set.Select(p);
    } else if (body.Action == "deselect") {
      for (const auto& p : body.Paths) sel->set.Deselect(p);
    } else if (body.Action == "clear") {
      sel->set.Clear();
    } else {
      return WriteError(resp, 400, "unknown action");
    }
  }
  // The lock was released in between, so the reply can already include a change made by another
  // request.
  WriteJSON(resp, 200, selectionReply());
}

}  // namespace fh::localapi
