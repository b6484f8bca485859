/*
 * Builds the fixtures shared by the test binaries on top of the base file, log, random and TCP
 * helpers: scoped temporary folders and environment overrides, a log sink that records lines under
 * a mutex, polling and raw-socket helpers, and small file wrappers. LogCapture installs its sink
 * on construction and puts the previous sink back on destruction.
 */
#include "support/testenv.h"

#include <filesystem>
#include <thread>

#include "base/fileio.h"
#include "base/random.h"
#include "net/tcp.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace testsupport {

// Retries until create_directory reports a folder it made itself, so a name that already exists
// just draws a fresh random suffix.
TempDir::TempDir() {
  std::string base_dir = base::TempDir();
  for (;;) {
    std::string p = base::JoinPath(base_dir, "printd-test-" + *base::RandomHex(6));
    std::error_code ec;
    if (std::filesystem::create_directory(base::ToPath(p), ec)) {
      path_ = p;
      break;
    }
  }
}

// Errors go into ec, so removal never throws from the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(base::ToPath(path_), ec);
}

std::string TempDir::Join(const std::string& name) const { return base::JoinPath(path_, name); }

// The old value is read before Setenv, so the destructor can write it back.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name), old_(base::Getenv(name)) {
  base::Setenv(name, value);
}
ScopedEnv::~ScopedEnv() { base::Setenv(name_.c_str(), old_); }

std::string DataFolder::dataDir() const { return base::JoinPath(dir_.path(), "VelaRemotePrint"); }

struct LogCapture::Sink : base::LogSink {
  // Strips the first 20 characters (19 for the date and time plus the blank); a line of 20
  // characters or fewer is kept whole.
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    // Drop "YYYY/MM/DD HH:MM:SS " and the line feed.
    std::string s(line.size() > 20 ? line.substr(20) : line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(s);
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { old_ = base::SetLogSink(sink_); }
LogCapture::~LogCapture() { base::SetLogSink(old_); }

// Returns a copy taken under the lock, so callers read it while logging goes on.
std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

// Counts matching lines, not occurrences: a line holding text twice adds one.
int LogCapture::Count(const std::string& text) const {
  int n = 0;
  for (const auto& l : Lines())
    if (l.find(text) != std::string::npos) n++;
  return n;
}

void LogCapture::Clear() {
  std::lock_guard lock(sink_->mu);
  sink_->lines.clear();
}

// pred is tried before the deadline check, so a predicate that already holds returns true even
// with a zero timeout.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A failed dial within 2 seconds returns "", the same as a peer that sends nothing.
std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds limit) {
  auto c = net::Dial("127.0.0.1", port, std::chrono::seconds(2));
  if (!c) return "";
  (void)(*c)->Write(bytes);
  (*c)->SetReadDeadline(net::Clock::now() + limit);
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = (*c)->Read(buf, sizeof buf);
    // Ends on a read error, including the deadline, or on 0 bytes when the peer closes.
    if (!r || *r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

bool UnderWine() {
#ifdef _WIN32
  // Only Wine's ntdll exports wine_get_version.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

// Parent folders are made first; if the file cannot be opened nothing is written.
void WriteAll(const std::string& path, const std::string& data) {
  (void)base::MakeDirs(base::DirName(path));
  std::FILE* f = base::OpenFile(path, "wb");
  if (!f) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

}  // namespace testsupport
