#pragma once
// Fixtures shared by all test binaries.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace testsupport {

// A fresh folder, removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

// Sets an environment variable for its scope (empty value: unset).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::string old_;
};

// Points ProgramData at a fresh folder for its scope, so that the data
// folder of the program lies inside it.
class DataFolder {
 public:
  DataFolder() : env_("ProgramData", dir_.path()) {}
  const std::string& programData() const { return dir_.path(); }
  std::string dataDir() const;

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Collects the process log's lines (without date and line feed) for its
// scope.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  // Lines that contain text.
  int Count(const std::string& text) const;
  void Clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<base::LogSink> old_;
};

// Polls pred every 10 ms until it holds or the time is up.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Sends raw bytes to 127.0.0.1:port, then reads until the peer closes or
// the time is up: everything read.
std::string RawExchange(int port, const std::string& bytes,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// True in the Windows build when it runs under Wine.
bool UnderWine();

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);

}  // namespace testsupport
