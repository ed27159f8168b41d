#include "localapi/restore_jobs.h"

#include <chrono>

namespace fh::localapi {
namespace {

using namespace std::chrono_literals;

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

RestoreJobs::RestoreJobs(RestoreFunc restore, Clock& clock)
    : restore_(std::move(restore)), registry_([](RestoreJob* j) { return &j->Life; }, nullptr, 1h, clock) {}

Result<RestoreJob> RestoreJobs::Start(const RestoreRequest& req) {
  std::lock_guard lock(mu_);
  if (closed_) return Error(kRestoresClosed);
  auto [ctx, job] =
      registry_.Start(RestoreJob{{}, req.SnapshotID, req.Target, req.Conflict, std::nullopt, std::nullopt});
  threads_.Go([this, ctx = ctx, id = job.Life.ID, req] {
    auto r = restore_(ctx, req,
                      [&](const RestoreProgress& p) { registry_.Update(id, [&](RestoreJob& j) { j.Progress = p; }); });
    std::optional<Error> err;
    if (!r) {
      err = r.error();
    } else {
      registry_.Update(id, [&](RestoreJob& j) { j.Result = withMessage(*r); });
    }
    registry_.Finish(id, err, ctx.Done());
  });
  return job;
}

void RestoreJobs::Close() {
  {
    // Every job started so far is in the registry once the flag is set under the lock.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  for (const auto& j : registry_.List()) {
    if (j.Life.State == jobs::State::kRunning) registry_.Stop(j.Life.ID);
  }
  threads_.Join();
}

}  // namespace fh::localapi
