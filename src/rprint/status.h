#pragma once
// The spooler's vocabulary: printer status words, the test for the system's
// own forwarding ports, INF path classification and the paper table.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rprint {

// Printer status and attribute flags as the Windows spooler reports them.
inline constexpr uint32_t kPrinterStatusPaused = 0x1;
inline constexpr uint32_t kPrinterStatusError = 0x2;
inline constexpr uint32_t kPrinterStatusPaperJam = 0x8;
inline constexpr uint32_t kPrinterStatusPaperOut = 0x10;
inline constexpr uint32_t kPrinterStatusManualFeed = 0x20;
inline constexpr uint32_t kPrinterStatusPaperProblem = 0x40;
inline constexpr uint32_t kPrinterStatusOffline = 0x80;
inline constexpr uint32_t kPrinterStatusBusy = 0x200;
inline constexpr uint32_t kPrinterStatusPrinting = 0x400;
inline constexpr uint32_t kPrinterStatusOutputBinFull = 0x800;
inline constexpr uint32_t kPrinterStatusNotAvailable = 0x1000;
inline constexpr uint32_t kPrinterStatusWaiting = 0x2000;
inline constexpr uint32_t kPrinterStatusProcessing = 0x4000;
inline constexpr uint32_t kPrinterStatusInitializing = 0x8000;
inline constexpr uint32_t kPrinterStatusWarmingUp = 0x10000;
inline constexpr uint32_t kPrinterStatusTonerLow = 0x20000;
inline constexpr uint32_t kPrinterStatusNoToner = 0x40000;
inline constexpr uint32_t kPrinterStatusUserIntervention = 0x100000;
inline constexpr uint32_t kPrinterStatusDoorOpen = 0x400000;
inline constexpr uint32_t kPrinterStatusPowerSave = 0x1000000;
inline constexpr uint32_t kPrinterAttributeWorkOffline = 0x400;

// The word shown for a printer and whether it can print now. The "work
// offline" attribute wins over every status flag; among the status flags the
// most serious one wins.
std::pair<std::string, bool> StatusText(uint32_t status, uint32_t attributes);

// The prefix of the ports (and CUPS queue ports) that forward to a remote host.
inline constexpr std::string_view kForwardPortPrefix = "VLRP_";
// True for the ports of the local queues that forward to remote printers.
bool IsForwardPort(std::string_view port);

struct InfClass {
  std::string Dir;
  std::string Inf;
  bool Inbox = true;
  bool operator==(const InfClass&) const = default;
};
// Splits a driver's INF path into folder and file name and tells whether the
// driver has no package of its own to hand out (it ships with Windows, or its
// INF lies outside the driver store).
InfClass classifyInf(std::string_view infPath);

// Windows paper codes to the media names the system uses.
const std::map<int, std::string>& PaperNames();
// The names of the known codes among codes, in their order; others dropped.
std::vector<std::string> PaperNamesOf(const std::vector<int>& codes);

// CUPS printer-state values and the Windows status flags that a CUPS queue's
// state and state reasons amount to, so both platforms share StatusText.
inline constexpr int kCupsStateIdle = 3;
inline constexpr int kCupsStateProcessing = 4;
inline constexpr int kCupsStateStopped = 5;
uint32_t CupsStatusFlags(int state, const std::vector<std::string>& reasons, bool accepting);

// The printer-location that marks a CUPS queue as one of the system's own
// forwarding queues.
inline constexpr std::string_view kCupsForwardLocation = "VelaRemotePrint";
// The port name a CUPS queue shows: "VLRP_" + P for the system's own queues
// (marked by location, device socket://127.0.0.1:P...), else the device URI
// without any user name or password in it.
std::string CupsPortName(std::string_view deviceURI, std::string_view location);

}  // namespace rprint
