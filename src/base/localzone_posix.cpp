/*
 * Converts between Unix seconds and local civil time using the C library's own time-zone data.
 */
#include <ctime>

#include "base/localzone.h"

namespace fh::localzone {

int OffsetAt(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

int64_t ToUnix(const Civil& c) {
  struct tm tm {};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // A negative value leaves mktime to work out whether daylight saving applies at that time.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

}  // namespace fh::localzone
