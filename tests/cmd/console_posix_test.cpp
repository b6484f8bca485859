// The program itself, run in console mode (Linux build).
#include <gtest/gtest.h>

#include <signal.h>

#include "base/fileio.h"
#include "rprint/config.h"
#include "support/process_posix.h"
#include "support/testenv.h"

using namespace std::chrono_literals;

namespace {

// Counts matches of what, allowing overlaps, because each new search starts one byte after the
// last hit.
int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// The parameter is the signal that stops the child. It is instantiated below with SIGINT and
// SIGTERM.
class Console : public ::testing::TestWithParam<int> {};

TEST_P(Console, FollowsTheSettingsFileAndStopsOnSignal) {
  testsupport::TempDir dir;
  std::string out = dir.Join("out.txt");
  // The settings file sits under ProgramData, and the child's ProgramData is pointed at the temp
  // directory.
  std::string cfg = base::JoinPath(base::JoinPath(dir.path(), "VelaRemotePrint"), "config.json");
  // Runs the built program in console mode with its output captured in out.txt.
  testsupport::Child child({PRINTD_EXE, "-console"}, {{"ProgramData", dir.path()}}, out);
  // Waits up to 10 s for the ready line that console mode prints once it is running.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::ReadAll(out).find("按 Ctrl+C 停止。") != std::string::npos; },
                                     10s))
      << testsupport::ReadAll(out);

  // A damaged file written later is noticed within about 2 s and reported
  // every 2 s while it stays damaged.
  testsupport::WriteAll(cfg, "{\"share\": {\"port\": \"x\"}}");
  // Two or more reports within 6 s show that the damaged file is re-read and reported again, not
  // only once.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return CountOf(testsupport::ReadAll(out), "读设置失败: ") >= 2; }, 6s))
      << testsupport::ReadAll(out);

  // A good file ends the complaints.
  rprint::Config c;
  // The config is written to a side file and renamed over the original, so the program never reads
  // a half-written file.
  ASSERT_TRUE(rprint::SaveConfig(cfg + ".new", c));
  ASSERT_TRUE(base::RenameReplace(cfg + ".new", cfg));
  // After 2.5 s any report already under way has been written. The count taken then must not grow
  // during the next 2.5 s.
  std::this_thread::sleep_for(2500ms);
  int n = CountOf(testsupport::ReadAll(out), "读设置失败: ");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(CountOf(testsupport::ReadAll(out), "读设置失败: "), n);

  child.Signal(GetParam());
  // Either signal must end the program with exit code 0 within 10 s.
  EXPECT_EQ(child.Wait(10s), std::optional<int>(0)) << testsupport::ReadAll(out);
}

INSTANTIATE_TEST_SUITE_P(Signals, Console, ::testing::Values(SIGINT, SIGTERM));

// Help exits 0. Parse errors exit 2 with the usage text or the undefined-flag message. With two
// modes given, -install is the one acted on, and here it exits 1.
TEST(CommandLine, ExitCodes) {
  testsupport::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;
  } cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"--help"}, 0, "  -wait-pid int\n"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-wait-pid", "abc"}, 2, "Usage of "},
      {{"-install", "-console"}, 1, "安装服务"},  // the first mode set decides
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{PRINTD_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out = dir.Join("out.txt");
    testsupport::Child child(argv, {{"ProgramData", dir.path()}}, out);
    EXPECT_EQ(child.Wait(10s), std::optional<int>(c.code)) << c.args[0];
    EXPECT_NE(testsupport::ReadAll(out).find(c.text), std::string::npos) << testsupport::ReadAll(out);
  }
}

}  // namespace
