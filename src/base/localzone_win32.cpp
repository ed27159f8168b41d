#include <ctime>

#include "base/localzone.h"

namespace fh::localzone {

// The C runtime reads the Windows time-zone settings; _mkgmtime gives the UTC reading back.
int OffsetAt(int64_t unixSeconds) {
  __time64_t t = unixSeconds;
  struct tm tm {};
  if (_localtime64_s(&tm, &t) != 0) return 0;
  return static_cast<int>(_mkgmtime64(&tm) - t);
}

int64_t ToUnix(const Civil& c) {
  struct tm tm {};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(_mktime64(&tm));
}

}  // namespace fh::localzone
