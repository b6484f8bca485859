#pragma once
// The local time forms used in records and logs.
#include <chrono>
#include <ctime>
#include <string>

namespace base {

enum class TimeLayout {
  kDateTimeMinutes,  // 2026-03-05 14:07
  kDateTimeSeconds,  // 2026-03-05 14:07:09
  kLogSlashes,       // 2026/03/05 14:07:09
};

std::tm LocalTime(std::chrono::system_clock::time_point t);
std::string FormatLocalTime(std::chrono::system_clock::time_point t, TimeLayout layout);
inline std::string NowLocal(TimeLayout layout) { return FormatLocalTime(std::chrono::system_clock::now(), layout); }

}  // namespace base
