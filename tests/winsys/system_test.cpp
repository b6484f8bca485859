/*
 * Tests the winsys system helpers: hostname, service status, firewall command arguments and
 * opening a folder. FakeTools stands in for netsh, systemctl and xdg-open, replaying the output
 * and exit code given to Set and recording each call's arguments for Calls. Tests that run
 * everywhere come first; Windows checks a real service and the netsh call order, and other systems
 * check the systemd state mapping, a PATH without systemctl, xdg-open arguments and the missing
 * firewall support.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fileio.h"
#include "support/helperproc.h"
#include "support/testenv.h"
#include "winsys/winsys.h"

TEST(Hostname, NeverEmpty) { EXPECT_FALSE(winsys::Hostname().empty()); }

TEST(ServiceStatus, MissingService) {
  // An unknown service gives an empty word and false.
  auto [word, ok] = winsys::ServiceStatus("PrintdNoSuchService");
  EXPECT_FALSE(ok);
  EXPECT_EQ(word, "");
}

TEST(Firewall, AddArguments) {
  auto args = winsys::FirewallAddArgs("Vela远程打印", 9640, "TCP", "");
  EXPECT_EQ(args, (std::vector<std::string>{"advfirewall", "firewall", "add", "rule", "name=Vela远程打印", "dir=in",
                                            "action=allow", "protocol=TCP", "localport=9640", "profile=any"}));
  // A non-empty remote scope adds a remoteip= argument as the eleventh; an empty one adds nothing.
  args = winsys::FirewallAddArgs("Vela远程打印", 9641, "TCP", "LocalSubnet");
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(args.back(), "remoteip=LocalSubnet");
  EXPECT_EQ(winsys::FirewallDeleteArgs("Vela远程打印"),
            (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", "name=Vela远程打印"}));
}

TEST(OpenInExplorer, BlankPath) {
  for (std::string p : {"", "   ", "\t\r\n"}) {
    auto st = winsys::OpenInExplorer(p);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "目录为空");
  }
}

#ifdef _WIN32
TEST(ServiceStatus, ExistingService) {
  // Wine runs its own RPC service like Windows does.
  auto [word, ok] = winsys::ServiceStatus("RpcSs");
  ASSERT_TRUE(ok);
  // The word must be one of the five words the status mapping produces.
  EXPECT_TRUE(word == "Running" || word == "Stopped" || word == "StartPending" || word == "StopPending" ||
              word == "Unknown")
      << word;
}

TEST(Firewall, DeletesThenAdds) {
  testsupport::FakeTools tools;
  tools.Set("netsh", "Ok.\r\n");
  // One call must run netsh twice, deleting the rule first and then adding it.
  ASSERT_TRUE(winsys::EnsureFirewallRule("Vela远程打印", 9640, "TCP", "LocalSubnet").has_value());
  auto calls = tools.Calls("netsh");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], winsys::FirewallDeleteArgs("Vela远程打印"));
  EXPECT_EQ(calls[1], winsys::FirewallAddArgs("Vela远程打印", 9640, "TCP", "LocalSubnet"));

  // "请求的操作需要提升。" as a Chinese netsh prints it, in GBK.
  tools.Set("netsh", "\xC7\xEB\xC7\xF3\xB5\xC4\xB2\xD9\xD7\xF7\xD0\xE8\xD2\xAA\xCC\xE1\xC9\xFD\xA1\xA3\r\n", 1);
  auto st = winsys::EnsureFirewallRule("Vela远程打印", 9640, "TCP", "");
  ASSERT_FALSE(st.has_value());
  // The failure message wraps the exit status and netsh's decoded output, in parentheses.
  EXPECT_EQ(st.error().Message(), "添加防火墙规则失败: exit status 1 (请求的操作需要提升。)");
}
#else
TEST(ServiceStatus, SystemdStatesMapToWords) {
  testsupport::FakeTools tools;
  struct Case {
    std::string out;
    int code;
    std::string word;
    bool ok;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n", 0, "Running", true},
      {"LoadState=loaded\nActiveState=inactive\n", 0, "Stopped", true},
      {"LoadState=loaded\nActiveState=failed\n", 0, "Stopped", true},
      {"LoadState=loaded\nActiveState=activating\n", 0, "StartPending", true},
      {"LoadState=loaded\nActiveState=deactivating\n", 0, "StopPending", true},
      {"LoadState=loaded\nActiveState=maintenance\n", 0, "Unknown", true},
      {"LoadState=not-found\nActiveState=inactive\n", 0, "", false},
      {"System has not been booted with systemd as init system (PID 1).", 1, "", false},
  };
  for (const auto& c : cases) {
    tools.Set("systemctl", c.out, c.code);
    auto [word, ok] = winsys::ServiceStatus("zerotier-one");
    EXPECT_EQ(word, c.word) << c.out;
    EXPECT_EQ(ok, c.ok) << c.out;
  }
  // The "--" keeps the service name from being read as an option.
  EXPECT_EQ(tools.Calls("systemctl").back(),
            (std::vector<std::string>{"show", "--property=LoadState,ActiveState", "--", "zerotier-one"}));
  // A name that starts with "--" is reported as not found.
  EXPECT_FALSE(winsys::ServiceStatus("--all").second);
}

TEST(ServiceStatus, NoSystemctl) {
  testsupport::TempDir empty;
  // PATH points at an empty folder, so systemctl cannot be found and the status is simply false.
  testsupport::ScopedEnv path("PATH", empty.path());
  EXPECT_FALSE(winsys::ServiceStatus("cups").second);
}

TEST(OpenInExplorer, PassesAbsolutePath) {
  testsupport::FakeTools tools;
  tools.Set("xdg-open", "");
  // The argument is trimmed and joined to the current folder, so xdg-open receives an absolute
  // path rather than "--help".
  ASSERT_TRUE(winsys::OpenInExplorer("  --help  ").has_value());
  auto calls = tools.Calls("xdg-open");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  EXPECT_EQ(calls[0][0], (std::filesystem::current_path() / "--help").string());

  tools.Set("xdg-open", "xdg-open: file '/nope' does not exist", 2);
  auto st = winsys::OpenInExplorer("/nope");
  ASSERT_FALSE(st.has_value());
  // Only the exit status appears in the message, not xdg-open's output.
  EXPECT_EQ(st.error().Message(), "打开资源管理器失败: exit status 2");
}

TEST(Firewall, NoSuchRuleOnLinux) {
  // Outside Windows, adding a rule fails with a message naming the port, while deleting one
  // succeeds.
  auto st = winsys::EnsureFirewallRule("Vela远程打印", 9640, "TCP", "LocalSubnet");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("9640"), std::string::npos);
  EXPECT_TRUE(winsys::DeleteFirewallRule("Vela远程打印").ok());
}
#endif
