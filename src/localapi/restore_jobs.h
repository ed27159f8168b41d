// Restore jobs: restores that run on threads of their own, watched and cancelled by id.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_group.h"
#include "jobs/jobs.h"
#include "localapi/records.h"

namespace fh::localapi {

inline constexpr Sentinel kRestoresClosed{
    "restores are not taken while the agent stops; start it again once it is back", ErrorKind::kUnavailable};

// The restore jobs of one agent. Each job runs `restore` on a thread this object owns, under a
// context of the job's own, so it outlives the request that started it; its record keeps the
// progress and the outcome and is forgotten an hour after it finished. Close cancels every
// running job and waits until each has returned; so does destruction. Whoever owns this object
// closes it before anything `restore` uses goes away. Thread-safe.
class RestoreJobs {
 public:
  using RestoreFunc = std::function<Result<RestoreSummary>(const Context&, const RestoreRequest&,
                                                           const Operator::RestoreProgressFunc&)>;

  // `clock` stamps the jobs and must outlive this object.
  RestoreJobs(RestoreFunc restore, Clock& clock);
  RestoreJobs(const RestoreJobs&) = delete;
  RestoreJobs& operator=(const RestoreJobs&) = delete;
  ~RestoreJobs() { Close(); }

  // Starts restoring `req` as asked (the caller has settled its conflict choice); fails with
  // kRestoresClosed after Close.
  Result<RestoreJob> Start(const RestoreRequest& req);
  std::optional<RestoreJob> Get(const std::string& id) { return registry_.Get(id); }
  // Running jobs first, then finished ones; the later start first in each.
  std::vector<RestoreJob> List() { return registry_.List(); }
  // Cancels a running job; false when it is unknown or has finished. The job's state changes
  // once its restore returns.
  bool Cancel(const std::string& id) { return registry_.Stop(id); }
  void Close();

 private:
  RestoreFunc restore_;
  jobs::Registry<RestoreJob> registry_;
  std::mutex mu_;  // closed_, and starting a job's thread
  bool closed_ = false;
  ThreadGroup threads_;  // last: joined before the members its jobs use go
};

}  // namespace fh::localapi
