// Fuzz entry point: a quiet-hour range from the configuration is parsed or refused, and the
// window check agrees with the parse.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reswindow/reswindow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fh;
  using namespace fh::reswindow;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto r = ParseRange(text);
  core::ResourceWindows w;
  w.NotDuringHours = {text};
  if (static_cast<bool>(Valid(w)) != static_cast<bool>(r)) std::abort();
  if (!r) {
    // An entry that does not parse never refuses a run.
    if (!Allow(Time::FromCivil(Civil{2024, 5, 1, 0, 0, 0}, Zone::Utc()), w, {}).allowed) std::abort();
    return 0;
  }
  if (r->start < 0 || r->start >= 24 * 60 || r->end < 0 || r->end >= 24 * 60) std::abort();
  // The range holds exactly the minutes from its start up to (not including) its end.
  int held = 0;
  for (int m = 0; m < 24 * 60; ++m) held += r->Holds(m) ? 1 : 0;
  if (held != (r->end - r->start + 24 * 60) % (24 * 60)) std::abort();
  Time atStart = Time::FromCivil(Civil{2024, 5, 1, r->start / 60, r->start % 60, 0}, Zone::Utc());
  if (Allow(atStart, w, {}).allowed != (r->start == r->end)) std::abort();
  return 0;
}
