// The Server's state and handlers, shared by the files that implement its endpoints.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "base/text.h"
#include "localapi/restore_jobs.h"
#include "localapi/server.h"

namespace fh::localapi {

inline constexpr std::string_view kMethodNotAllowed = "method not allowed";
inline constexpr std::string_view kNoOperator = "backup operations are not available in this context";
inline constexpr std::string_view kNoSaver = "saving backups is not available in this context";
inline constexpr std::string_view kBadJSON = "bad json body";

struct Server::Impl {
  std::string token;
  std::shared_ptr<SourceSaver> saver;
  std::shared_ptr<Operator> oper;
  std::shared_ptr<Discoverer> discoverer;
  std::shared_ptr<Setuper> setuper;
  DiagnoseFunc diagnose;
  ProblemFunc problem;
  UpdateFunc update;
  std::optional<ConnectionInfo> connection;
  std::shared_ptr<SharedSelection> sel;
  Clock* clock;
  std::function<std::string()> hostname;
  // The agent's restore jobs, or, when the ports bring none, this console's own.
  std::shared_ptr<RestoreJobs> restores;

  // The last /api/status answer, encoded, shared by every client that asks within the operator's
  // StatusMaxAge. `epoch` counts the calls that may have changed what the answer shows; an answer
  // built before the latest of them is never served. While one request builds a newer answer, the
  // others are served the one before it.
  struct StatusCache {
    std::mutex mu;
    std::shared_ptr<const std::string> body;
    Time builtAt;
    uint64_t builtEpoch = 0;
    uint64_t epoch = 0;
    bool building = false;
  } status;

  Impl(Ports& p, Clock& c);

  // Called once a request that may change the agent's state has been answered.
  void changed();

  void route(const Context& ctx, const Request& req, Response& resp);

  // About, discovery, set-up and diagnostics.
  void handleAbout(const Request& req, Response& resp);
  void handleDiscover(const Context& ctx, const Request& req, Response& resp);
  void handleSetup(const Context& ctx, const Request& req, Response& resp);
  void handleDiagnostics(const Request& req, Response& resp);
  // Folder picker and selection.
  void handleRoots(const Request& req, Response& resp);
  void handleList(const Request& req, Response& resp);
  void handleStates(const Request& req, Response& resp);
  void handleSuggested(const Request& req, Response& resp);
  void handleSelection(const Request& req, Response& resp);
  json::Value selectionReply();
  // Backups.
  void handleSources(const Context& ctx, const Request& req, Response& resp);
  void handleSource(const Context& ctx, const Request& req, Response& resp);
  void handleStatus(const Context& ctx, const Request& req, Response& resp);
  void handleRun(const Context& ctx, const Request& req, Response& resp);
  void handleRunAll(const Context& ctx, const Request& req, Response& resp);
  // POST {"hours": N} pauses scheduled backups; DELETE resumes them.
  void handlePause(const Context& ctx, const Request& req, Response& resp);
  void handleSnapshots(const Context& ctx, const Request& req, Response& resp);
  void handleRuns(const Context& ctx, const Request& req, Response& resp);
  void handleBrowse(const Context& ctx, const Request& req, Response& resp);
  void handleSearch(const Context& ctx, const Request& req, Response& resp);
  // Restore jobs.
  void handleRestore(const Request& req, Response& resp);
  void handleRestoreStatus(const Request& req, Response& resp);
  void handleRestoreCancel(const Request& req, Response& resp);

  // 501 when the operator is absent, then 405 for any other method; true when the request may go on.
  bool requireOperator(const Request& req, Response& resp, std::string_view method);
  Result<> validateCron(const std::string& cron);
  // The schedule, its jitter and the retention counts of a saved backup, each in its range.
  Result<> validateSaveOptions(const SaveOptions& o);
};

// Answers 405 unless the method is exactly `method`; true when it is.
bool allowMethod(const Request& req, Response& resp, std::string_view method);

// Reads the body's first JSON value into `out` (unknown keys ignored, anything after the value
// not read); answers 400 "bad json body" and returns false when it does not decode.
template <class T>
bool decodeBody(const Request& req, Response& resp, T& out);

template <class T>
bool decodeBody(const Request& req, Response& resp, T& out) {
  auto v = json::ParseFirst(req.body);
  if (!v || !json::Decode(*v, out)) {
    WriteError(resp, 400, kBadJSON);
    return false;
  }
  return true;
}

// A record's JSON with one more key, for rows that carry a selection state.
template <class T>
json::Value withState(const T& row, selection::CheckState st) {
  json::Value v = json::Encode(row);
  v["state"] = std::string(selection::Text(st));
  return v;
}

}  // namespace fh::localapi
