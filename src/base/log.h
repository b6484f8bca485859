#pragma once
// The process log: one line per event, "2025/03/01 08:05:09 text". The sink is
// the console (standard error), a file, or anything a caller installs. Lines
// are written whole, whichever thread logs them.
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"

namespace base {

enum class LogDateStyle {
  kSlashes,  // 2025/03/01 08:05:09 (service and console)
  kHyphens,  // 2025-03-01 08:05:09 (the desktop window's ui.log)
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // line is complete, with its line feed.
  virtual void Write(std::string_view line) = 0;
};

// Installs a sink; nullptr means the console. Returns the previous sink.
std::shared_ptr<LogSink> SetLogSink(std::shared_ptr<LogSink> sink);
void SetLogDateStyle(LogDateStyle style);

std::shared_ptr<LogSink> ConsoleLogSink();
// Appends to the file (created when missing). nullptr when it can't be opened.
std::shared_ptr<LogSink> FileLogSink(const std::string& path);

// Writes one line: date, time, blank, message.
void Log(std::string_view message);

template <class... A>
void Logf(std::string_view fmt, const A&... args) {
  Log(Format(fmt, args...));
}

}  // namespace base
