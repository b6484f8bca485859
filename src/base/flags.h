#pragma once
// Command-line options in the common single-dash style: -name, --name,
// -name=value; a boolean takes no value (or =true/=false), any other option
// takes the next argument or =value. Parsing stops at the first argument that
// is not an option, and after "--".
#include <cstdint>
#include <string>
#include <vector>

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Bool(const std::string& name, bool* target, const std::string& help);
  void Int(const std::string& name, int64_t* target, const std::string& help);

  enum class Outcome {
    kOk,
    kHelp,   // -h or -help: usage printed, exit 0
    kError,  // unknown option or bad value: message and usage printed, exit 2
  };
  // args excludes the program path. Messages and the usage text go to out.
  Outcome Parse(const std::vector<std::string>& args, std::string& out);
  // The arguments after the options.
  const std::vector<std::string>& Rest() const { return rest_; }
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    bool* b = nullptr;
    int64_t* i = nullptr;
  };
  const Flag* find(const std::string& name) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace base
