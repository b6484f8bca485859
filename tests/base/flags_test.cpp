/*
 * Checks the command-line flag parser: the accepted spellings of boolean and integer flags, where
 * parsing stops, the inputs it rejects, and the exact help text. Each case builds a fresh FlagSet
 * through Parse. The results are read from an Opts struct and from the text written into out.
 */
#include <gtest/gtest.h>

#include "base/flags.h"

namespace {
struct Opts {
  bool service = false, console = false;
  int64_t pid = 0;
};

// Registers two booleans and one integer on a new FlagSet. The program path given here appears in
// the usage header as "Usage of /usr/bin/printd:".
base::FlagSet::Outcome Parse(const std::vector<std::string>& args, Opts& o, std::string& out) {
  base::FlagSet f("/usr/bin/printd");
  f.Bool("service", &o.service, "服务");
  f.Bool("console", &o.console, "控制台");
  f.Int("wait-pid", &o.pid, "等待");
  return f.Parse(args, out);
}
}  // namespace

TEST(Flags, Accepted) {
  struct Case {
    std::vector<std::string> args;
    bool console;
    int64_t pid;
  } cases[] = {
      {{"-console"}, true, 0},
      {{"--console"}, true, 0},
      {{"-console=true"}, true, 0},
      {{"-console=false"}, false, 0},
      {{"-wait-pid", "77"}, false, 77},
      {{"-wait-pid=77"}, false, 77},
      {{"--wait-pid=77", "-console"}, true, 77},
      {{"extra", "-console"}, false, 0},  // parsing stops at the first non-option
      {{"--", "-console"}, false, 0},
  };
  // c.args[0] labels failures; every case has at least one argument.
  for (const auto& c : cases) {
    Opts o;
    std::string out;
    EXPECT_EQ(Parse(c.args, o, out), base::FlagSet::Outcome::kOk) << c.args[0];
    EXPECT_EQ(o.console, c.console) << c.args[0];
    EXPECT_EQ(o.pid, c.pid) << c.args[0];
  }
}

TEST(Flags, RejectedAndHelp) {
  // The rejected inputs are an unknown flag, a missing or non-integer value, a fraction, a word
  // other than true or false, and three leading dashes. Each must give kError and also write usage
  // text to out.
  const std::vector<std::string> bad[] = {
      {"-nope"}, {"-wait-pid", "x"}, {"-wait-pid"}, {"-wait-pid=1.5"}, {"-console=yes"}, {"---console"},
  };
  for (const auto& args : bad) {
    Opts o;
    std::string out;
    EXPECT_EQ(Parse(args, o, out), base::FlagSet::Outcome::kError) << args[0];
    EXPECT_NE(out.find("Usage of /usr/bin/printd:"), std::string::npos);
  }
  // All three help spellings give kHelp. The usage lists flags by name rather than by registration
  // order (console, service, wait-pid), and the integer flag is followed by its type, int.
  for (const char* h : {"-h", "-help", "--help"}) {
    Opts o;
    std::string out;
    EXPECT_EQ(Parse({h}, o, out), base::FlagSet::Outcome::kHelp);
    EXPECT_EQ(out,
              "Usage of /usr/bin/printd:\n  -console\n    \t控制台\n  -service\n    \t服务\n"
              "  -wait-pid int\n    \t等待\n");
  }
}
