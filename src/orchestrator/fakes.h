// Recording stand-ins for the orchestrator's parts besides the engine (snapshot provider,
// change detector, notifier), for the tests of the orchestrator and of whatever drives it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "changedet/changedet.h"
#include "notify/notify.h"
#include "snapshot/snapshot.h"

namespace fh::orchestrator::fakes {

// A provider that hands back the first path as the root, can be told to fail, and counts
// its snapshots and releases. Thread-safe.
class Provider final : public snapshot::Provider {
 public:
  // The next `n` Snapshot calls fail with `err`.
  void FailNext(int n, Error err);
  int Taken() const;
  int Released() const;
  // Releases whose context had already ended when Release was called.
  int ReleasedWithEndedContext() const;

  bool Available(const Context&) override { return true; }
  fh::Result<std::unique_ptr<snapshot::Snapshot>> Snapshot(const Context& ctx,
                                                           const std::vector<std::string>& paths) override;

 private:
  friend class shot;
  mutable std::mutex mu;
  int failures_ = 0;
  std::optional<Error> failure_;
  int taken_ = 0;
  int released_ = 0;
  int releasedEnded_ = 0;
};

// A detector that answers every call with one scripted answer and records what it was asked.
class Detector final : public changedet::Detector {
 public:
  struct Call {
    std::string Root;
    int64_t Cursor = 0;
  };
  explicit Detector(fh::Result<changedet::Result> answer) : answer_(std::move(answer)) {}
  std::vector<Call> Calls() const;

  bool Available(const Context&, std::string_view) override { return true; }
  fh::Result<changedet::Result> Changes(const Context& ctx, std::string_view root, int64_t cursor) override;

 private:
  mutable std::mutex mu;
  const fh::Result<changedet::Result> answer_;
  std::vector<Call> calls_;
};

// Records every event; answers with `Fail` when set. `Before`, when set, is called with each
// event before it is recorded, on the caller's thread (set both before the notifier is used).
class Notifier final : public notify::Notifier {
 public:
  std::optional<Error> Fail;
  std::function<void(const notify::Event&)> Before;
  std::vector<notify::Event> Events() const;
  fh::Result<> Notify(const Context& ctx, const notify::Event& e) override;

 private:
  mutable std::mutex mu;
  std::vector<notify::Event> events_;
};

}  // namespace fh::orchestrator::fakes
