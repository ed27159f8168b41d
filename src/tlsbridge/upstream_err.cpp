/*
 * Keeps the latest failure under one mutex and paces its log lines. record() stores each failure,
 * then either counts it as suppressed or takes over the count and logs after unlocking. answered()
 * clears just the failing flag, so Last() still returns the old error and its time.
 */
#include "tlsbridge/upstream_err.h"

#include <fmt/format.h>

#include "base/logger.h"

namespace fh::tlsbridge {

upstreamErr::upstreamErr(LogFunc f, Clock& c) : logf_(std::move(f)), clock_(c) {}

void upstreamErr::record(const Error& err) {
  Time now = clock_.Now();
  std::string text = err.message();
  uint64_t count = 0;
  {
    std::lock_guard lock(mu);
    last_ = err;
    lastAt_ = now;
    failing_ = true;
    // Suppressed calls leave loggedAt_ alone, so a steady stream of failures cannot postpone the
    // next line.
    if (text == loggedKey_ && !loggedAt_.IsZero() && now.Sub(loggedAt_) < kLogEvery) {
      ++suppressed_;
      return;
    }
    count = suppressed_;
    suppressed_ = 0;
    loggedKey_ = text;
    loggedAt_ = now;
  }
  std::string line =
      count > 0
          ? fmt::format("tlsbridge: cannot reach the backup server: {} ({} further attempts not logged)", text, count)
          : fmt::format("tlsbridge: cannot reach the backup server: {}", text);
  if (logf_) {
    logf_(line);
  } else {
    StdLogger().Log(Level::kWarning, line);
  }
}

void upstreamErr::answered() {
  std::lock_guard lock(mu);
  failing_ = false;
}

UpstreamFailure upstreamErr::Last() const {
  std::lock_guard lock(mu);
  return UpstreamFailure{last_, lastAt_, failing_};
}

}  // namespace fh::tlsbridge
