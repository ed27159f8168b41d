// The agent's restores: one restore from the engine, told to the log and to the console.
#include <chrono>

#include "agent/agent.h"
#include "base/logger.h"
#include "notify/notify.h"

namespace fh::agent {
namespace {

// What a restore brings back, for the log: how much was selected, never the paths.
std::string selectionText(const std::vector<std::string>& select) {
  // An empty selection means everything, not nothing. One entry gives "1 selected item", three
  // give "3 selected items".
  if (select.empty()) return "the whole snapshot";
  return select.size() == 1 ? std::string("1 selected item") : fmt::format("{} selected items", select.size());
}

}  // namespace

Result<localapi::RestoreSummary> Agent::Restore(const Context& ctx, const localapi::RestoreRequest& req,
                                                const localapi::Operator::RestoreProgressFunc& progress) {
  // Only the two known policies pass through; an empty or unknown value becomes kSkip, so a wrong
  // word in the request can't lead to existing files being overwritten.
  engine::ConflictPolicy policy =
      req.Conflict == engine::ConflictPolicy::kKeepBoth || req.Conflict == engine::ConflictPolicy::kOverwrite
          ? engine::ConflictPolicy(req.Conflict)
          : engine::ConflictPolicy(engine::ConflictPolicy::kSkip);
  const std::string what = fmt::format("restore of snapshot {} into {}", req.SnapshotID, req.Target);
  const Time started = clock_.Now();
  // Reads the clock at each call, so every closing log line gets the time up to that moment.
  auto took = [&] { return FormatDuration(clock_.Now().Sub(started)); };
  LogInfof("Fernhollow: {} started: {}, existing files: {}", what, selectionText(req.Select), policy.str());
  engine::Streams s = d_.Restore->Restore(ctx, engine::RestoreRequest{req.SnapshotID, req.Select, req.Target, policy});
  // Cancelling goes through `ctx`, which the engine was given. The streams are read without it, so
  // a cancelled restore is still followed to its end and its own result is received.
  Context forever = Context::Background();
  while (auto p = s.Progress->Recv(forever)) {
    // Progress is received even when nobody listens, because the loop's end is what leads on to
    // the result. The remaining time is cut to whole seconds: 1.5 s is reported as 1.
    if (progress) {
      progress(localapi::RestoreProgress{p->FilesDone, p->FilesTotal, p->BytesDone, p->BytesTotal, p->Percent,
                                         std::chrono::duration_cast<std::chrono::seconds>(p->Remaining).count()});
    }
  }
  auto result = s.Result->Recv(forever);
  if (!result) {
    Error err("restore: the engine gave no result");
    LogErrorf("Fernhollow: {} failed after {}: {}", what, took(), err.message());
    return err;
  }
  if (result->Err) {
    // A cancelled restore also arrives as an error. Only the log line differs; the caller gets the
    // engine's error either way.
    if (ctx.Done()) {
      LogInfof("Fernhollow: {} cancelled after {}", what, took());
    } else {
      LogErrorf("Fernhollow: {} failed after {}: {}", what, took(), notify::OneLine(result->Err->message()));
    }
    return *result->Err;
  }
  LogInfof("Fernhollow: {} finished: {} file(s) restored, {} skipped, took {}", what, result->FilesNew,
           result->SkippedCount, took());
  localapi::RestoreSummary sum{result->FilesNew, result->BytesScanned, result->SkippedCount, {}, ""};
  for (const auto& sk : result->Skipped) sum.Skipped.push_back({sk.Path, sk.Reason});
  return sum;
}

}  // namespace fh::agent
