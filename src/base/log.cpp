/*
 * Keeps one process-wide sink and date style behind a mutex. Log stamps the message with the time,
 * completes the line and hands it to the sink while holding the lock, so lines from different
 * threads never interleave. A console sink is created whenever none is installed.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/fileio.h"
#include "base/timefmt.h"

namespace base {
namespace {

class ConsoleSink : public LogSink {
 public:
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Flushing after each line puts it out before Write returns.
    std::fflush(stderr);
  }
};

class FileSink : public LogSink {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  // FileSink owns the FILE and closes it when the last shared_ptr to the sink goes away.
  ~FileSink() override { std::fclose(f_); }
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
};

std::mutex g_mu;
std::shared_ptr<LogSink> g_sink;
LogDateStyle g_style = LogDateStyle::kSlashes;

}  // namespace

std::shared_ptr<LogSink> ConsoleLogSink() { return std::make_shared<ConsoleSink>(); }

std::shared_ptr<LogSink> FileLogSink(const std::string& path) {
  std::FILE* f = OpenFile(path, "ab");
  if (!f) return nullptr;
  return std::make_shared<FileSink>(f);
}

std::shared_ptr<LogSink> SetLogSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(g_mu);
  // The previous sink is handed back, so a file sink stays open until the caller drops it.
  auto old = std::move(g_sink);
  g_sink = std::move(sink);
  return old;
}

void SetLogDateStyle(LogDateStyle style) {
  std::lock_guard lock(g_mu);
  g_style = style;
}

void Log(std::string_view message) {
  // The time is read before taking the lock, so a line that waits for the lock keeps the moment
  // Log was called.
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(g_mu);
  std::string line = FormatLocalTime(now, g_style == LogDateStyle::kSlashes ? TimeLayout::kLogSlashes
                                                                            : TimeLayout::kDateTimeSeconds);
  line.push_back(' ');
  line.append(message);
  // A line feed is added only when the message does not already end with one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // The console sink is installed lazily, which is also how SetLogSink(nullptr) comes to mean the
  // console.
  if (!g_sink) g_sink = ConsoleLogSink();
  g_sink->Write(line);
}

}  // namespace base
