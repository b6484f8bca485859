/*
 * Tests the PowerShell provisioning path: how printer and driver names are quoted into scripts and
 * passed to powershell, and how output and exit codes become answers or error messages. Driver
 * installation chains an installed check, a download, a pnputil import and Add-PrinterDriver, and
 * the tests check that order call by call. FakeTools is set with each tool's output, exit code and
 * delay, and it records every argument list, so the tests compare exact calls. The last tests
 * cover the timeout message and the CUPS queue names derived from printer names.
 */
#include "rprint/manage.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/casefold.h"
#include "base/utf16.h"

#include "support/helperproc.h"
#include "support/testenv.h"

using namespace std::chrono_literals;
using testsupport::FakeTools;

namespace {

// The fixed arguments every powershell call starts with. The script is always the single argument
// after -Command.
const std::vector<std::string> kPS = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"};

// Builds the argument list a call is expected to have. stop puts $ErrorActionPreference='Stop' in
// front of the script.
std::vector<std::string> psCall(const std::string& script, bool stop = true) {
  auto args = kPS;
  args.push_back((stop ? "$ErrorActionPreference='Stop'; " : "") + script);
  return args;
}

}  // namespace

TEST(Provisioning, QuotingAndScripts) {
  struct Case {
    std::string name, quoted;
  } cases[] = {
      {"HP LaserJet", "'HP LaserJet'"},
      {"O'Neil", "'O''Neil'"},
      {"\u2018A\u2019 \u201AB\u201B", "'\u2018\u2018A\u2019\u2019 \u201A\u201AB\u201B\u201B'"},
      {"'; Remove-Item C:\\ -Recurse; '", "'''; Remove-Item C:\\ -Recurse; '''"},
      {"$(reboot)", "'$(reboot)'"},
      {"`whoami`", "'`whoami`'"},
      {"a\r\nb", "'a\r\nb'"},
      {"--option", "'--option'"},
      {"\"双引号\"", "'\"双引号\"'"},
      {"", "''"},
  };
  // psQuote wraps the name in single quotes and doubles each single quote, including the
  // typographic ones U+2018 to U+201B; for example, O'Neil becomes 'O''Neil'. $, backticks, line
  // breaks and double quotes pass unchanged, since single-quoted PowerShell text keeps them
  // literal.
  for (const auto& c : cases) {
    EXPECT_EQ(rprint::psQuote(c.name), c.quoted) << c.name;
    const std::string& q = c.quoted;
    EXPECT_EQ(rprint::driverInstalledScript(c.name),
              "if (Get-PrinterDriver -Name " + q + " -ErrorAction SilentlyContinue) { 'yes' }");
    EXPECT_EQ(rprint::printerExistsScript(c.name),
              "if (Get-Printer -Name " + q + " -ErrorAction SilentlyContinue) { 'yes' }");
    EXPECT_EQ(rprint::addDriverScript(c.name), "Add-PrinterDriver -Name " + q);
    // The port is named VLRP_ plus the port number, and it is created only when Get-PrinterPort
    // finds none, so an existing port does not make the add fail.
    EXPECT_EQ(rprint::addPrinterScript(c.name, c.name, 19641),
              "if (-not (Get-PrinterPort -Name 'VLRP_19641' -ErrorAction SilentlyContinue)) { "
              "Add-PrinterPort -Name 'VLRP_19641' -PrinterHostAddress '127.0.0.1' -PortNumber 19641 }; "
              "Add-Printer -Name " +
                  q + " -DriverName " + q + " -PortName 'VLRP_19641'");
    // Removal ignores a missing printer and a missing port, and it waits 500 ms between removing
    // the printer and removing its port.
    EXPECT_EQ(rprint::removePrinterScript(c.name, 19640),
              "Remove-Printer -Name " + q +
                  " -ErrorAction SilentlyContinue; Start-Sleep -Milliseconds 500; "
                  "Remove-PrinterPort -Name 'VLRP_19640' -ErrorAction SilentlyContinue");
  }
}

TEST(Provisioning, FirstLine) {
  base::Error err("exit status 1");
  // firstLine skips blank leading lines and trims the spaces around the first line that has text.
  // Output that is empty or only whitespace falls back to the error's message.
  EXPECT_EQ(rprint::firstLine("\r\n  \n  Add-Printer : 打印机名称无效。  \r\nline 2", err), "Add-Printer : 打印机名称无效。");
  EXPECT_EQ(rprint::firstLine(" \n\t\n", err), "exit status 1");
  EXPECT_EQ(rprint::firstLine("", err), "exit status 1");
}

// Hostile names reach PowerShell as one argument, exactly the quoted script.
TEST(Provisioning, ScriptsReachPowerShellUnchanged) {
  FakeTools tools;
  // Every call answers yes, so each query returns true and each add and remove succeeds for every
  // name.
  tools.Set("powershell", "yes\r\n");
  const std::string names[] = {"O'Neil", "'; Remove-Item C:\\ -Recurse; '", "$(reboot)", "`whoami`", "a\nb",
                               "--option", "say \"hi\" \\", "\u2019x\u2018"};
  for (const auto& n : names) {
    EXPECT_TRUE(rprint::psPrinterExists(n)) << n;
    EXPECT_TRUE(rprint::psDriverInstalled(n)) << n;
    EXPECT_TRUE(rprint::psAddLocalPrinter(n, n, 19650).has_value()) << n;
    EXPECT_TRUE(rprint::psRemoveLocalPrinter(n, 19650).has_value()) << n;
  }
  auto calls = tools.Calls("powershell");
  // Four calls per name, in the order the functions ran.
  ASSERT_EQ(calls.size(), std::size(names) * 4);
  for (size_t i = 0; i < std::size(names); i++) {
    const auto& n = names[i];
    EXPECT_EQ(calls[4 * i], psCall(rprint::printerExistsScript(n))) << n;
    EXPECT_EQ(calls[4 * i + 1], psCall(rprint::driverInstalledScript(n))) << n;
    EXPECT_EQ(calls[4 * i + 2], psCall(rprint::addPrinterScript(n, n, 19650))) << n;
    // Only removal runs without the Stop preference, which fits the SilentlyContinue in its
    // script.
    EXPECT_EQ(calls[4 * i + 3], psCall(rprint::removePrinterScript(n, 19650), false)) << n;
  }
}

TEST(Provisioning, QueriesAnswerFalseOnAnyFailure) {
  FakeTools tools;
  struct Case {
    std::string out;
    int code;
    int sleep_ms;
    bool want;
  } cases[] = {
      {"yes\r\n", 0, 0, true}, {"", 0, 0, false}, {"yes yes", 0, 0, false},
      {"yes", 1, 0, false},    // the script failed after all
  };
  for (const auto& c : cases) {
    tools.Set("powershell", c.out, c.code, c.sleep_ms);
    EXPECT_EQ(rprint::psPrinterExists("P"), c.want) << c.out;
    EXPECT_EQ(rprint::psDriverInstalled("D"), c.want) << c.out;
  }
}

TEST(Provisioning, PowerShellMissing) {
  testsupport::TempDir empty;
  // With PATH pointing at an empty folder, powershell cannot start. Queries answer false, and add
  // and remove fail; the add error keeps its usual message prefix.
  testsupport::ScopedEnv path("PATH", empty.path());
  EXPECT_FALSE(rprint::psPrinterExists("P"));
  EXPECT_FALSE(rprint::psDriverInstalled("D"));
  auto st = rprint::psAddLocalPrinter("P", "D", 19640);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("添加打印机失败: ")) << st.error().Message();
  EXPECT_FALSE(rprint::psRemoveLocalPrinter("P", 19640).has_value());
}

TEST(Provisioning, AddAndRemoveErrors) {
  FakeTools tools;
  // Exit code 1 with the error text on the second output line. The add message is the fixed prefix
  // plus the first non-blank line, while removal answers with the plain exit status message.
  tools.Set("powershell", "\r\nAdd-Printer : 指定的打印机已存在。\r\n+ CategoryInfo : ...\r\n", 1);
  auto st = rprint::psAddLocalPrinter("P", "D", 19640);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "添加打印机失败: Add-Printer : 指定的打印机已存在。");
  // Removal answers the run's own error.
  auto rm = rprint::psRemoveLocalPrinter("P", 19640);
  ASSERT_FALSE(rm.has_value());
  EXPECT_EQ(rm.error().Message(), "exit status 1");
}

namespace {

struct FakeDownload {
  std::string inf;
  std::optional<base::Error> err;
  std::vector<std::vector<std::string>> calls;
  // Records the five arguments of each call as strings. It returns err when that is set, and
  // otherwise inf as the package path.
  rprint::DriverDownload fn() {
    return [this](const std::string& a, int64_t p, const std::string& k, const std::string& pr,
                  const std::string& dir) -> base::Result<std::string> {
      calls.push_back({a, std::to_string(p), k, pr, dir});
      if (err) return base::Fail(*err);
      return inf;
    };
  }
};

// Every InstallDriver test uses these same arguments, with HP Driver as the driver name.
base::Status install(FakeDownload& d) {
  return rprint::psInstallDriver(d.fn(), "C:\\data\\drivers", "192.168.1.5", 9640, "k", "HP (host)", "HP Driver");
}

}  // namespace

TEST(InstallDriver, AlreadyInstalledContactsNoHost) {
  FakeTools tools;
  // powershell answers yes to the installed-driver check, so neither the download nor pnputil is
  // called.
  tools.Set("powershell", "yes");
  tools.Set("pnputil", "");
  FakeDownload d;
  ASSERT_TRUE(install(d).has_value());
  EXPECT_TRUE(d.calls.empty());
  EXPECT_TRUE(tools.Calls("pnputil").empty());
}

TEST(InstallDriver, PackageImportedThenAdded) {
  FakeTools tools;
  tools.Set("powershell", "");
  tools.Set("pnputil", "驱动程序包已成功添加。");
  FakeDownload d;
  d.inf = "C:\\data\\drivers\\hp\\hp.inf";
  // The installed check answers no, the download returns an INF path, and pnputil adds and
  // installs that package. Add-PrinterDriver then runs, making two powershell calls in all.
  ASSERT_TRUE(install(d).has_value());
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0], (std::vector<std::string>{"192.168.1.5", "9640", "k", "HP (host)", "C:\\data\\drivers"}));
  EXPECT_EQ(tools.Calls("pnputil"),
            (std::vector<std::vector<std::string>>{{"/add-driver", "C:\\data\\drivers\\hp\\hp.inf", "/install"}}));
  auto ps = tools.Calls("powershell");
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0], psCall(rprint::driverInstalledScript("HP Driver")));
  EXPECT_EQ(ps[1], psCall(rprint::addDriverScript("HP Driver")));
}

TEST(InstallDriver, InboxDriverNeedsNoPackage) {
  FakeTools tools;
  tools.Set("powershell", "");
  tools.Set("pnputil", "");
  // An empty INF path skips pnputil and goes straight to Add-PrinterDriver.
  FakeDownload d;  // empty INF path
  ASSERT_TRUE(install(d).has_value());
  EXPECT_TRUE(tools.Calls("pnputil").empty());
  EXPECT_EQ(tools.Calls("powershell").back(), psCall(rprint::addDriverScript("HP Driver")));
}

TEST(InstallDriver, PnputilOutcomes) {
  struct Case {
    std::string out;
    std::string want;  // empty: success
  } cases[] = {
      {"添加驱动程序包失败: 驱动程序包已在系统中。", ""},
      {"Failed to add driver package: ALREADY exists in the store.", ""},
      {"\r\nFailed to add driver package: The hash for the file is not present.\r\nTotal: 1", "导入驱动包失败: Failed to add driver package: The hash for the file is not present."},
      {"", "导入驱动包失败: exit status 5"},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.Set("powershell", "");
    // pnputil exits with 5 in every case. The two outputs reporting an existing package count as
    // success whatever their case. Otherwise the first non-blank output line follows the
    // import-failure prefix, or the exit status text when there is no output, and
    // Add-PrinterDriver is not run.
    tools.Set("pnputil", c.out, 5);
    FakeDownload d;
    d.inf = "C:\\d\\x.inf";
    auto st = install(d);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.out;
      EXPECT_EQ(tools.Calls("powershell").size(), 2u);
    } else {
      ASSERT_FALSE(st.has_value()) << c.out;
      EXPECT_EQ(st.error().Message(), c.want);
      EXPECT_EQ(tools.Calls("powershell").size(), 1u) << "no Add-PrinterDriver after a failed import";
    }
  }
}

TEST(InstallDriver, DownloadAndAddFailures) {
  FakeTools tools;
  tools.Set("powershell", "");
  tools.Set("pnputil", "");

  FakeDownload arch;
  // Wrapping with %w keeps ErrArchMismatch, so Is still finds it after install appends a sentence
  // naming HP Driver.
  arch.err = base::Errorf("%w：共享端是「%s」，本机是「%s」",
                          base::Error("两边电脑的系统位数不同，驱动不能通用", rprint::ErrArchMismatch),
                          "Windows NT x86", "Windows x64");
  auto st = install(arch);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "两边电脑的系统位数不同，驱动不能通用：共享端是「Windows NT x86」，本机是「Windows x64」。"
            "请在本机先安装「HP Driver」的驱动（到打印机厂家官网下载对应型号），装好后再点添加");
  EXPECT_TRUE(st.error().Is(rprint::ErrArchMismatch));

  FakeDownload other;
  // Any other download error is passed up with its message unchanged.
  other.err = base::Error("下载驱动失败: HTTP 404 Not Found");
  st = install(other);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "下载驱动失败: HTTP 404 Not Found");

  // When Add-PrinterDriver fails, its first output line goes in parentheses inside a message that
  // names the driver.
  tools.Set("powershell", "Add-PrinterDriver : 找不到指定的驱动程序。\r\n", 1);
  FakeDownload ok;
  st = install(ok);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "自动安装驱动「HP Driver」失败（Add-PrinterDriver : 找不到指定的驱动程序。）。请在本机先安装这个型号的驱动，再点添加");
}

TEST(Provisioning, TimeoutBecomesTheMessage) {
  FakeTools tools;
  tools.Set("powershell", "late", 0, 60000);
  // ps with a short limit, as the callers' 30 s would slow the test down.
  auto r = rprint::ps(500ms, "Get-Printer");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "命令超时: powershell");
  EXPECT_TRUE(r.error().Is(winsys::ErrCommandTimeout));
}

TEST(Provisioning, CupsQueueNames) {
  struct Case {
    std::string local;
    std::string prefix;  // the queue name starts with this
    bool digest;         // and ends in "-" + 8 hex digits
  } cases[] = {
      {"Office", "Office", false},
      {"Office（A）", "Office（A）", false},
      {"HP LaserJet（HOST-A）", "HP_LaserJet（HOST-A）-", true},
      {"O'Neil", "O_Neil-", true},
      {"'; Remove-Item C:\\ -Recurse; '", "_;_Remove-Item_C:__-Recurse;__-", true},
      {"$(reboot)", "$(reboot)", false},
      {"a\nb", "a_b-", true},
      {"--option", "_--option-", true},
      {"a/b#c@d,e?f\"g", "a_b_c_d_e_f_g-", true},
      {"", "_-", true},
  };
  for (const auto& c : cases) {
    // A name CUPS can use stays as it is. Otherwise each unusable character becomes _, a leading
    // dash gets a _ in front, and - plus 8 hex digits is appended. For example, O'Neil becomes
    // O_Neil- plus 8 digits, and the empty name becomes _- plus 8.
    std::string q = rprint::cupsQueueName(c.local);
    EXPECT_TRUE(q.starts_with(c.prefix)) << c.local << " -> " << q;
    EXPECT_EQ(q.size(), c.prefix.size() + (c.digest ? 8 : 0)) << q;
  }
  // Different names, same text after replacing: still different queues.
  EXPECT_NE(rprint::cupsQueueName("A B"), rprint::cupsQueueName("A/B"));
  EXPECT_NE(rprint::cupsQueueName("A B"), rprint::cupsQueueName("A_B"));
  // Names are compared without case; so are queue names.
  EXPECT_EQ(base::FoldCase(rprint::cupsQueueName("Hp 1")), base::FoldCase(rprint::cupsQueueName("hP 1")));
  std::string longName(200, 'x');
  longName += " 中";
  // A 200-byte name plus a space and a CJK character is cut to at most 127 bytes, and the cut must
  // not split the multi-byte character.
  std::string q = rprint::cupsQueueName(longName);
  EXPECT_LE(q.size(), 127u);
  EXPECT_TRUE(base::ValidUTF8(q));
}
