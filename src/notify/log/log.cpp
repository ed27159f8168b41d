#include "notify/log/log.h"

namespace fh::notify::log {

Result<> Notifier::Notify(const Context&, const Event& e) {
  l.Printf("[{}] {} \xE2\x80\x94 {}", e.Severity.str(), OneLine(e.Title), OneLine(e.Detail));
  return {};
}

}  // namespace fh::notify::log
