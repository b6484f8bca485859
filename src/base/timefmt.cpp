/*
 * Converts a system clock time to local broken-down time with the platform's reentrant call and
 * prints it in one of three fixed layouts.
 */
#include "base/timefmt.h"

#include <cstdio>

namespace base {

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return tm;
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t, TimeLayout layout) {
  std::tm tm = LocalTime(t);
  // 64 bytes leave ample room for the longest layout, which is 19 characters.
  char buf[64];
  switch (layout) {
    case TimeLayout::kDateTimeMinutes:
      // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and the +1.
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min);
      break;
    case TimeLayout::kDateTimeSeconds:
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    case TimeLayout::kLogSlashes:
      std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
  }
  return buf;
}

}  // namespace base
