#include <gtest/gtest.h>

#include "base/json_impl.h"
#include "rprint/spool.h"
#include "rprint/status.h"

namespace rprint {
namespace {

TEST(StatusText, Table) {
  struct Case {
    uint32_t status, attributes;
    const char* word;
    bool online;
  } cases[] = {
      {0, 0, "就绪", true},
      {0, kPrinterAttributeWorkOffline, "脱机", false},
      // The offline attribute wins over every status flag.
      {kPrinterStatusPrinting | kPrinterStatusPaperJam, kPrinterAttributeWorkOffline, "脱机", false},
      {0xFFFFFFFF, kPrinterAttributeWorkOffline, "脱机", false},
      {0xFFFFFFFF, 0, "脱机", false},
      // Jammed and printing: the more serious word.
      {kPrinterStatusPaperJam | kPrinterStatusPrinting, 0, "卡纸", false},
      {kPrinterStatusNotAvailable | kPrinterStatusPaperJam, 0, "不可用", false},
      {kPrinterStatusPaperOut | kPrinterStatusNoToner, 0, "缺纸", false},
      {kPrinterStatusNoToner, 0, "没有墨粉", false},
      {kPrinterStatusDoorOpen | kPrinterStatusUserIntervention, 0, "机盖打开", false},
      {kPrinterStatusUserIntervention, 0, "需要人工处理", false},
      {kPrinterStatusPaperProblem, 0, "纸张问题", false},
      {kPrinterStatusOutputBinFull, 0, "出纸盒满", false},
      {kPrinterStatusError | kPrinterStatusPaused, 0, "出错", false},
      {kPrinterStatusPaused | kPrinterStatusPrinting, 0, "已暂停", false},
      {kPrinterStatusManualFeed | kPrinterStatusPrinting, 0, "等待手动送纸", true},
      {kPrinterStatusPrinting | kPrinterStatusProcessing, 0, "正在打印", true},
      {kPrinterStatusProcessing, 0, "正在处理", true},
      {kPrinterStatusBusy | kPrinterStatusWarmingUp, 0, "忙", true},
      {kPrinterStatusWarmingUp, 0, "预热中", true},
      {kPrinterStatusInitializing | kPrinterStatusWaiting, 0, "初始化", true},
      {kPrinterStatusWaiting, 0, "等待中", true},
      {kPrinterStatusTonerLow | kPrinterStatusPowerSave, 0, "墨粉不足", true},
      {kPrinterStatusPowerSave, 0, "节能模式", true},
      {0x4 /* pending deletion: no row */, 0, "就绪", true},
      {0, 0x4 /* other attributes */, "就绪", true},
  };
  for (const auto& c : cases) {
    auto [word, online] = StatusText(c.status, c.attributes);
    EXPECT_EQ(word, c.word) << std::hex << c.status << " " << c.attributes;
    EXPECT_EQ(online, c.online) << std::hex << c.status << " " << c.attributes;
  }
}

TEST(IsForwardPort, Cases) {
  EXPECT_TRUE(IsForwardPort("VLRP_19640"));
  EXPECT_TRUE(IsForwardPort("vlrp_19640"));
  EXPECT_TRUE(IsForwardPort("Vlrp_"));
  EXPECT_FALSE(IsForwardPort("VLRP"));
  EXPECT_FALSE(IsForwardPort("XVLRP_1"));
  EXPECT_FALSE(IsForwardPort("USB001"));
  EXPECT_FALSE(IsForwardPort(""));
}

TEST(ClassifyInf, Paths) {
  struct Case {
    const char* path;
    InfClass want;
  } cases[] = {
      {R"(C:\Windows\System32\DriverStore\FileRepository\oem12.inf_amd64_1a2b\oem12.inf)",
       {R"(C:\Windows\System32\DriverStore\FileRepository\oem12.inf_amd64_1a2b)", "oem12.inf", false}},
      // Windows' own drivers are inbox even inside the driver store.
      {R"(C:\Windows\System32\DriverStore\FileRepository\ntprint.inf_amd64_x\ntprint.inf)",
       {R"(C:\Windows\System32\DriverStore\FileRepository\ntprint.inf_amd64_x)", "ntprint.inf", true}},
      {R"(C:\Windows\System32\DriverStore\FileRepository\prnms009.inf_amd64_y\PRNMS009.INF)",
       {R"(C:\Windows\System32\DriverStore\FileRepository\prnms009.inf_amd64_y)", "PRNMS009.INF", true}},
      {R"(C:\Windows\INF\NTPRINT4.inf)", {R"(C:\Windows\INF)", "NTPRINT4.inf", true}},
      // Outside the driver store: nothing to hand out.
      {R"(C:\Vendor\drivers\hp.inf)", {R"(C:\Vendor\drivers)", "hp.inf", true}},
      // Forward slashes, dots and doubled separators.
      {"C:/Windows/System32/DriverStore/FileRepository/oem3.inf_x/oem3.inf",
       {R"(C:\Windows\System32\DriverStore\FileRepository\oem3.inf_x)", "oem3.inf", false}},
      {R"(c:\windows\system32\driverstore\\filerepository\.\a\..\oem5.inf_y\oem5.inf)",
       {R"(c:\windows\system32\driverstore\filerepository\oem5.inf_y)", "oem5.inf", false}},
      {"  \t ", {"", "", true}},
      {"", {"", "", true}},
      {"oem1.inf", {"", "oem1.inf", true}},
      {R"(  C:\DriverStore\FileRepository\x\oem7.inf  )", {R"(C:\DriverStore\FileRepository\x)", "oem7.inf", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyInf(c.path), c.want) << c.path << " -> " << classifyInf(c.path).Dir << " | "
                                            << classifyInf(c.path).Inf;
  }
}

TEST(PaperTable, KnownCodesOnly) {
  EXPECT_EQ(PaperNames().size(), 6u);
  EXPECT_EQ(PaperNamesOf({9, 1, 70, 8, 5, 11, 13, 256}),
            (std::vector<std::string>{"A4", "Letter", "A3", "Legal", "A5", "B5"}));
  EXPECT_TRUE(PaperNamesOf({}).empty());
}

TEST(PrinterInfo, JSONForm) {
  PrinterInfo p{"办公室 HP", "HP LaserJet", "VLRP_19640", "就绪", true, 3, true};
  std::string text = base::json::Encode(p, base::json::Style::kCompact);
  EXPECT_EQ(text,
            R"({"name":"办公室 HP","driver":"HP LaserJet","port":"VLRP_19640","status":"就绪","online":true,"jobs":3,"default":true})");
  PrinterInfo back;
  ASSERT_TRUE(base::json::Decode(text, back));
  EXPECT_EQ(back, p);
}

TEST(CupsStatus, ReasonsAndStates) {
  struct Case {
    int state;
    std::vector<std::string> reasons;
    bool accepting;
    const char* word;
    bool online;
  } cases[] = {
      {kCupsStateIdle, {}, true, "就绪", true},
      {kCupsStateProcessing, {}, true, "正在打印", true},
      {kCupsStateStopped, {"paused"}, true, "已暂停", false},
      {kCupsStateStopped, {}, true, "已暂停", false},
      {kCupsStateProcessing, {"media-jam-error"}, true, "卡纸", false},
      {kCupsStateIdle, {"media-empty-error"}, true, "缺纸", false},
      {kCupsStateIdle, {"media-needed-warning"}, true, "缺纸", false},
      {kCupsStateProcessing, {"offline-report"}, true, "脱机", false},
      {kCupsStateIdle, {"media-jam-error", "offline-report"}, true, "脱机", false},
      {kCupsStateIdle, {"toner-low-report"}, true, "墨粉不足", true},
      {kCupsStateIdle, {"marker-supply-empty-error"}, true, "没有墨粉", false},
      {kCupsStateIdle, {"cover-open-error"}, true, "机盖打开", false},
      {kCupsStateIdle, {"output-area-full-warning"}, true, "出纸盒满", false},
      {kCupsStateIdle, {"connecting-to-device", "cups-waiting-for-job-completed"}, true, "就绪", true},
      {kCupsStateIdle, {}, false, "不可用", false},
  };
  for (const auto& c : cases) {
    auto [word, online] = StatusText(CupsStatusFlags(c.state, c.reasons, c.accepting), 0);
    EXPECT_EQ(word, c.word) << c.state << " " << (c.reasons.empty() ? "" : c.reasons[0]);
    EXPECT_EQ(online, c.online) << c.state << " " << (c.reasons.empty() ? "" : c.reasons[0]);
  }
}

TEST(CupsPortName, ForwardQueuesAndCredentials) {
  struct Case {
    const char* uri;
    const char* location;
    const char* want;
  } cases[] = {
      {"socket://127.0.0.1:19640/?waiteof=false", "VelaRemotePrint", "VLRP_19640"},
      {"socket://127.0.0.1:19899", "VelaRemotePrint", "VLRP_19899"},
      {"vlrp://127.0.0.1:19641", "VelaRemotePrint", "VLRP_19641"},
      {"socket://localhost:19650/", "VelaRemotePrint", "VLRP_19650"},
      // Not marked, or not a local socket: the device as it stands.
      {"socket://127.0.0.1:19640/?waiteof=false", "Office", "socket://127.0.0.1:19640/?waiteof=false"},
      {"socket://10.0.0.5:9100", "VelaRemotePrint", "socket://10.0.0.5:9100"},
      {"ipp://127.0.0.1:631/printers/x", "VelaRemotePrint", "ipp://127.0.0.1:631/printers/x"},
      {"socket://127.0.0.1:99999", "VelaRemotePrint", "socket://127.0.0.1:99999"},
      {"usb://HP/LaserJet?serial=1", "", "usb://HP/LaserJet?serial=1"},
      // Credentials never travel with the port name.
      {"smb://user:secret@server/share", "", "smb://server/share"},
      {"ipp://bob@host:631/ipp/print", "", "ipp://host:631/ipp/print"},
      {"file:///dev/null", "", "file:///dev/null"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CupsPortName(c.uri, c.location), c.want) << c.uri;
}

}  // namespace
}  // namespace rprint
