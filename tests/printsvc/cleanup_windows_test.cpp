/*
 * Checks printsvc::removeAllRemotes through fake powershell and netsh tools that record their
 * arguments. For each saved remote it runs one printer-removal script, in saved order, and then
 * deletes one firewall rule. Tool failures do not stop the run. Missing settings lead to the rule
 * deletion alone, and settings that cannot be parsed lead to no tool call at all.
 */
#include "printsvc/cleanup.h"

#include <gtest/gtest.h>

#include "rprint/config.h"
#include "rprint/manage.h"
#include "support/helperproc.h"
#include "support/testenv.h"
#include "winsys/winsys.h"

namespace {

rprint::Remote remote(const std::string& name, int64_t port) {
  rprint::Remote r;
  r.ID = rprint::NewID();
  r.HostName = "HOST-A";
  r.Addrs = {"192.168.1.5"};
  r.Port = 9640;
  r.Printer = "HP";
  r.Driver = "HP Driver";
  r.LocalName = name;
  r.LocalPort = port;
  // The queue override plays no part in the clean-up.
  r.Queue = "Other";
  return r;
}

// Both remotes use distinct local names and ports, so each removal script can be matched to its
// remote.
void saveTwoRemotes() {
  rprint::Config c;
  c.Remotes = {remote("O'Neil 打印机", 19641), remote("Office", 19640)};
  ASSERT_TRUE(rprint::SaveConfig(rprint::ConfigPath(), c).has_value());
}

}  // namespace

TEST(RemoveAllRemotes, PrintersThenFirewallRule) {
  testsupport::DataFolder data;
  testsupport::FakeTools tools;
  tools.Set("powershell", "");
  tools.Set("netsh", "");
  saveTwoRemotes();
  printsvc::removeAllRemotes();
  auto ps = tools.Calls("powershell");
  ASSERT_EQ(ps.size(), 2u);
  // Only the last argument, the script text, is compared with the script built for that remote's
  // local name and port.
  EXPECT_EQ(ps[0].back(), rprint::removePrinterScript("O'Neil 打印机", 19641));
  EXPECT_EQ(ps[1].back(), rprint::removePrinterScript("Office", 19640));
  EXPECT_EQ(tools.Calls("netsh"),
            (std::vector<std::vector<std::string>>{
                {"advfirewall", "firewall", "delete", "rule", "name=Vela远程打印"}}));
}

TEST(RemoveAllRemotes, FailuresDoNotStopIt) {
  testsupport::DataFolder data;
  testsupport::FakeTools tools;
  // Both tools fail with exit code 1; powershell also prints an error text.
  tools.Set("powershell", "Remove-Printer : 拒绝访问。", 1);
  tools.Set("netsh", "", 1);
  saveTwoRemotes();
  printsvc::removeAllRemotes();
  EXPECT_EQ(tools.Calls("powershell").size(), 2u);
  EXPECT_EQ(tools.Calls("netsh").size(), 1u);
}

// The fresh data folder holds no settings file, so there are no remotes to remove, yet the
// firewall rule is still deleted.
TEST(RemoveAllRemotes, MissingSettingsRemoveOnlyTheRule) {
  testsupport::DataFolder data;
  testsupport::FakeTools tools;
  tools.Set("powershell", "");
  tools.Set("netsh", "");
  printsvc::removeAllRemotes();
  EXPECT_TRUE(tools.Calls("powershell").empty());
  EXPECT_EQ(tools.Calls("netsh").size(), 1u);
}

TEST(RemoveAllRemotes, DamagedSettingsTouchNothing) {
  testsupport::DataFolder data;
  testsupport::FakeTools tools;
  tools.Set("powershell", "");
  tools.Set("netsh", "");
  testsupport::WriteAll(rprint::ConfigPath(), "{\"remotes\": [ {\"localName\": \"Office\", ");
  printsvc::removeAllRemotes();
  EXPECT_TRUE(tools.Calls("powershell").empty());
  EXPECT_TRUE(tools.Calls("netsh").empty());
}
