#include "tlsbridge/upstream_err.h"

#include <fmt/format.h>

#include "base/logger.h"

namespace fh::tlsbridge {

upstreamErr::upstreamErr(LogFunc f, Clock& c) : logf(std::move(f)), clock(c) {}

void upstreamErr::record(const Error& err) {
  Time now = clock.Now();
  std::string text = err.message();
  uint64_t count = 0;
  {
    std::lock_guard lock(mu);
    last = err;
    lastAt = now;
    if (text == loggedKey && !loggedAt.IsZero() && now.Sub(loggedAt) < kLogEvery) {
      ++suppressed;
      return;
    }
    count = suppressed;
    suppressed = 0;
    loggedKey = text;
    loggedAt = now;
  }
  std::string line =
      count > 0
          ? fmt::format("tlsbridge: cannot reach the backup server: {} ({} further attempts not logged)", text, count)
          : fmt::format("tlsbridge: cannot reach the backup server: {}", text);
  if (logf) {
    logf(line);
  } else {
    StdLogger().Log(Level::kWarning, line);
  }
}

UpstreamFailure upstreamErr::Last() const {
  std::lock_guard lock(mu);
  return UpstreamFailure{last, lastAt};
}

}  // namespace fh::tlsbridge
