#pragma once
// A child process for tests (Linux): output to a file, bounded waits.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

class Child {
 public:
  // Starts argv[0] with the extra environment; stdout and stderr go to
  // out_path.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& out_path);
  ~Child();  // kills it when still running
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit code, or nullopt when it has not ended in time (or died of a
  // signal: -signal).
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace testsupport
