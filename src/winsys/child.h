#pragma once
// One run of a console tool, shared between RunHidden and its worker thread.
// Each platform has its own half (run_posix.cpp, run_windows.cpp).
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace winsys::detail {

class Child {
 public:
  Child();
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // On the worker thread: starts the program, collects its output until it
  // ends (or until Kill), and fills output and status.
  void Run(const std::string& program, const std::vector<std::string>& args);
  // From any thread: ends the program and everything it started, and makes
  // Run return soon even when some process still holds the output pipe.
  void Kill();

  std::string output;
  base::Status status;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How long output is still collected after the program itself has ended, for
// processes it left behind that hold the pipe open.
inline constexpr int kDrainAfterExitMs = 1000;

}  // namespace winsys::detail
