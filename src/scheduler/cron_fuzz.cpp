// Fuzz entry point: a schedule typed by a person is parsed or refused, and a parsed one
// names only minutes it allows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scheduler/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fh;
  using namespace fh::scheduler;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sc = parseCron(text);
  if (!sc) return 0;
  // Every field allows something, and nothing outside its range.
  auto within = [](const FieldSet& s, int lo, int hi) {
    if (s.none()) return false;
    for (size_t v = 0; v < s.size(); ++v) {
      if (s.test(v) && (static_cast<int>(v) < lo || static_cast<int>(v) > hi)) return false;
    }
    return true;
  };
  if (!within(sc->minute, 0, 59) || !within(sc->hour, 0, 23) || !within(sc->dom, 1, 31) || !within(sc->month, 1, 12) ||
      !within(sc->dow, 0, 6))
    std::abort();
  const Time after = Time::FromCivil(Civil{2024, 2, 28, 23, 59, 30}, Zone::Utc());
  NextTime next = sc->Next(after);
  if (!next.found) return 0;
  Civil c = next.at.civil();
  if (!(after < next.at) || c.second != 0 || !sc->minute.test(static_cast<size_t>(c.minute)) ||
      !sc->hour.test(static_cast<size_t>(c.hour)) || !sc->month.test(static_cast<size_t>(c.month)) || !sc->dayMatch(c))
    std::abort();
  // The following match lies strictly later still.
  NextTime again = sc->Next(next.at);
  if (again.found && !(next.at < again.at)) std::abort();
  return 0;
}
