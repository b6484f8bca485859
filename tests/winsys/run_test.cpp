/*
 * Tests RunHidden by running a helper program scripted through HelperArgs steps that print
 * hex-encoded bytes to standard or error output, sleep, exit with a code or start child processes.
 * Tests cover output decoding and trimming, error messages, time-outs that must kill the helper
 * and its children, children that escape the process group (POSIX only) and arguments that must
 * arrive unchanged. QuoteArg and CommandLine are also checked against the Windows quoting rule
 * and, on Windows, against CommandLineToArgvW.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <filesystem>

#ifndef _WIN32
#include <signal.h>
#endif

#include "support/helperproc.h"
#include "support/testenv.h"
#include "winsys/winsys.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "base/utf16.h"
#endif

using namespace std::chrono_literals;
using testsupport::HelperArgs;
using testsupport::HelperExe;
using testsupport::Hex;
using Clock = std::chrono::steady_clock;

// Expected: output trimmed at both ends, GBK bytes decoded, UTF-8 kept, a byte-order mark dropped,
// both streams merged in write order (the 50 ms sleeps keep the writes apart), and a non-zero exit
// still returning its output with the error "exit status N".
TEST(RunHidden, OutputAndExit) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string output;
    std::string error;  // empty: success
  } cases[] = {
      {"nothing printed", {}, "", ""},
      {"trimmed", {"out:" + Hex("  \r\nhello\r\n\r\n")}, "hello", ""},
      {"gbk decoded", {"out:" + Hex("\xD6\xD0\xCE\xC4 ok\r\n")}, "中文 ok", ""},
      {"utf-8 kept", {"out:" + Hex("已完成\n")}, "已完成", ""},
      {"byte-order mark dropped", {"out:" + Hex("\xEF\xBB\xBFyes\n")}, "yes", ""},
      {"error output with standard output, in order",
       {"out:" + Hex("one\n"), "sleep:50", "err:" + Hex("two\n"), "sleep:50", "out:" + Hex("three")},
       "one\ntwo\nthree",
       ""},
      {"non-zero exit keeps output", {"err:" + Hex("拒绝访问。"), "exit:3"}, "拒绝访问。", "exit status 3"},
  };
  for (const auto& c : cases) {
    auto r = winsys::RunHidden(20s, HelperExe(), HelperArgs(c.steps));
    EXPECT_EQ(r.Output, c.output) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
}

TEST(RunHidden, MissingProgramFailsAtOnce) {
  // The TempDir temporary is destroyed once the initializer list is built, so the second path
  // names a file in a folder that no longer exists.
  for (std::string program : {std::string("printd-no-such-tool"), testsupport::TempDir().Join("missing")}) {
    auto t0 = Clock::now();
    auto r = winsys::RunHidden(30s, program, {"x"});
    // The failure must come back well before the 30 s limit, must name the program and must not be
    // reported as a time-out.
    EXPECT_LT(Clock::now() - t0, 5s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.Output, "");
    EXPECT_NE(r.error().Message().find(program), std::string::npos) << r.error().Message();
    EXPECT_FALSE(r.error().Is(winsys::ErrCommandTimeout));
  }
}

TEST(RunHidden, TimeoutKillsProgramAndChildren) {
  testsupport::TempDir dir;
  auto t0 = Clock::now();
  // Prints, starts a child that shares its output, then sleeps.
  auto r = winsys::RunHidden(1500ms, HelperExe(), HelperArgs({"out:" + Hex("partial"), "tree:60000", "sleep:60000"}));
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(winsys::ErrCommandTimeout));
  std::string name = HelperExe();
  EXPECT_EQ(r.error().Message(), "命令超时: " + name);
  // Output printed before the kill is discarded.
  EXPECT_EQ(r.Output, "");
}

TEST(RunHidden, NoProcessLeftAfterTimeout) {
  testsupport::TempDir dir;
  std::string pidfile = dir.Join("pid");
  // The helper writes its child's pid to pidfile; the child must be gone within 3 s of the
  // time-out.
  auto r = winsys::RunHidden(1500ms, HelperExe(), HelperArgs({"child:" + pidfile, "sleep:60000"}));
  EXPECT_TRUE(r.error().Is(winsys::ErrCommandTimeout));
  long pid = std::atol(testsupport::ReadAll(pidfile).c_str());
  // An empty or missing pidfile makes atol return 0, which fails here.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !testsupport::ProcessAlive(pid); }, 3s))
      << "the program's child outlived the time-out";
}

TEST(RunHidden, TimeoutMessageNamesProgramAsPassed) {
  testsupport::FakeTools tools;
  tools.Set("netsh", "", 0, 60000);
  // The message uses "netsh" exactly as passed, not a resolved path.
  auto r = winsys::RunHidden(500ms, "netsh", {"advfirewall"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "命令超时: netsh");
}

#ifndef _WIN32
// A child that left the process group keeps the pipe open after the kill:
// the call must still come back.
TEST(RunHidden, ReturnsWhenEscapedChildHoldsPipe) {
  testsupport::TempDir dir;
  std::string pidfile = dir.Join("pid");
  auto t0 = Clock::now();
  // Must return well within 10 s although the escaped child keeps the pipe open.
  auto r = winsys::RunHidden(1500ms, HelperExe(), HelperArgs({"escape:" + pidfile, "sleep:60000"}));
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_TRUE(r.error().Is(winsys::ErrCommandTimeout));
  long pid = std::atol(testsupport::ReadAll(pidfile).c_str());
  ASSERT_GT(pid, 0);
  ::kill((pid_t)pid, SIGKILL);
}

// The same after a normal exit: output is collected until the program ends,
// and only a short while after.
TEST(RunHidden, NormalExitWithEscapedChildHoldingPipe) {
  testsupport::TempDir dir;
  std::string pidfile = dir.Join("pid");
  auto t0 = Clock::now();
  auto r = winsys::RunHidden(20s, HelperExe(), HelperArgs({"escape:" + pidfile, "out:" + Hex("done")}));
  EXPECT_LT(Clock::now() - t0, 8s);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.Output, "done");
  long pid = std::atol(testsupport::ReadAll(pidfile).c_str());
  if (pid > 0) ::kill((pid_t)pid, SIGKILL);
}

#endif

// Four concurrent runs, each kept alive 200 ms so they overlap; each thread writes only its own
// element of outs, so no lock is needed.
TEST(RunHidden, ParallelCallsDoNotShareOutput) {
  std::vector<std::thread> threads;
  std::vector<std::string> outs(4);
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      outs[i] = winsys::RunHidden(20s, HelperExe(), HelperArgs({"out:" + Hex("run" + std::to_string(i)), "sleep:200"})).Output;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; i++) EXPECT_EQ(outs[i], "run" + std::to_string(i));
}

namespace {
// Empty and blank arguments, embedded quotes, runs of backslashes before a quote or at the end,
// and shell metacharacters; both argument tests use this list.
const std::vector<std::string> kHardArgs = {
    "",          "plain",        "two words",      "tab\there", "say \"hi\"", "\"",
    "\\",        "trail\\",      "trail blank\\",  "a\\\\b",    "a\\\"b",     "x\\\\\"y z",
    "end\\\\",   "--option",     "name=Vela远程打印", "'; Remove-Item C:\\ -Recurse; '",
    "$(reboot)", "`whoami`",     "50%",            "a&b|c>d",   " ",          "\"\"",
};
}

// The program receives exactly the arguments it was given.
TEST(RunHidden, ArgumentsArriveUnchanged) {
  // The "args" step prints each following argument hex-encoded in brackets, one per line; want is
  // trimmed because RunHidden trims the output.
  std::vector<std::string> args = HelperArgs({"args"});
  args.insert(args.end(), kHardArgs.begin(), kHardArgs.end());
  auto r = winsys::RunHidden(20s, HelperExe(), args);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string want;
  for (const auto& a : kHardArgs) want += "[" + Hex(a) + "]\n";
  EXPECT_EQ(r.Output, winsys::TrimSpace(want));
}

TEST(CommandLine, QuotingRule) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "a\\\\\\\"b"},
      {"trail\\", "trail\\"},
      {"trail blank\\", "\"trail blank\\\\\""},
      {"c:\\path\\to", "c:\\path\\to"},
  };
  for (const auto& c : cases) EXPECT_EQ(winsys::QuoteArg(c.arg), c.want) << c.arg;
  // Only arguments with blanks are quoted, and so is a program path that contains a space.
  EXPECT_EQ(winsys::CommandLine("netsh", {"advfirewall", "name=Vela 远程"}), "netsh advfirewall \"name=Vela 远程\"");
  EXPECT_EQ(winsys::CommandLine("C:\\Program Files\\x.exe", {}), "\"C:\\Program Files\\x.exe\"");
}

#ifdef _WIN32
TEST(CommandLine, RoundTripsThroughCommandLineToArgvW) {
  // Windows' own parser must return prog.exe plus each hard argument unchanged.
  std::wstring line = base::Widen(winsys::CommandLine("prog.exe", kHardArgs));
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(n, (int)kHardArgs.size() + 1);
  EXPECT_EQ(base::Narrow(argv[0]), "prog.exe");
  for (size_t i = 0; i < kHardArgs.size(); i++) EXPECT_EQ(base::Narrow(argv[i + 1]), kHardArgs[i]) << i;
  ::LocalFree(argv);
}
#endif
