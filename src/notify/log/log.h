// The notifier that writes each event as one line of the agent's log.
#pragma once

#include "base/logger.h"
#include "notify/notify.h"

namespace fh::notify::log {

// The log level of an event: its own when set, else by its severity.
Level LevelOf(const Event& e);

// Writes "[severity] title — detail" through the logger, at the level LevelOf gives; never fails. Relies on the
// logger's own serialisation, so it may be shared by every thread.
class Notifier final : public notify::Notifier {
 public:
  explicit Notifier(Logger& l) : l_(l) {}
  Result<> Notify(const Context& ctx, const Event& e) override;

 private:
  Logger& l_;
};

}  // namespace fh::notify::log
