// The bridge's memory of its last upstream failure, and the paced log lines about it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "tlsbridge/bridge.h"

namespace fh::tlsbridge {

// Records every failure to reach the server and logs it at most once a minute per distinct
// text, counting the attempts left out. Thread-safe; the log line is written after the lock
// is released, so a slow log never holds up other requests.
class upstreamErr {
 public:
  // `logf` empty: the process's standard logger, as a warning.
  upstreamErr(LogFunc logf, Clock& clock);

  void record(const Error& err);
  // The server answered a request (whatever the status).
  void answered();
  UpstreamFailure Last() const;

  // How long a logged text silences the same text.
  static constexpr Duration kLogEvery = 60s;

 private:
  LogFunc logf_;
  Clock& clock_;
  mutable std::mutex mu;
  std::optional<Error> last_;
  Time lastAt_;
  bool failing_ = false;
  std::string loggedKey_;
  Time loggedAt_;
  uint64_t suppressed_ = 0;
};

}  // namespace fh::tlsbridge
