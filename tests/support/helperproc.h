#pragma once
// The test binary doubles as a small helper program for tests of code that
// runs other programs, so that the same tests work natively and under Wine.
//
// Run it as HelperExe() with HelperArgs({...}) and it performs these steps in
// order instead of running tests:
//   out:HEX  err:HEX   write the bytes to standard output / error
//   sleep:MS           sleep
//   exit:N             end with code N
//   args               print every argument after "args" as "[hex]", one per line
//   tree:MS            start a copy of itself that sleeps MS, sharing its
//                      output, and go on
//   child:FILE         start a copy of itself that sleeps 30 s, sharing its
//                      output, and write its pid to FILE
//   escape:FILE        (Linux) start a sleeper in a session of its own, which
//                      a kill of this process group does not reach, and write
//                      its pid to FILE
#include <string>
#include <vector>

#include "support/testenv.h"

namespace testsupport {

std::string HelperExe();
std::vector<std::string> HelperArgs(std::vector<std::string> steps);
std::string Hex(const std::string& bytes);

// Fake console tools in a folder put in front of PATH: copies of the test
// binary that record their arguments and answer with a prepared output and
// exit code.
class FakeTools {
 public:
  FakeTools();
  // Installs (or re-arms) the tool name with its answer.
  void Set(const std::string& name, const std::string& output, int exit_code = 0, int sleep_ms = 0);
  // The argument lists of the tool's calls so far, oldest first.
  std::vector<std::vector<std::string>> Calls(const std::string& name) const;
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv path_;
  ScopedEnv fake_dir_;
};

// Whether a process with this id is still alive (not a zombie).
bool ProcessAlive(long pid);

}  // namespace testsupport
