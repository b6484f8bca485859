#pragma once
// The local printers of remote printers: the driver, the forwarding port
// "VLRP_" + local port at 127.0.0.1, and the printer that uses both.
//
// Windows: PowerShell printer cmdlets and pnputil, run hidden. Linux: a raw
// CUPS queue whose device is the forwarder's socket; CUPS needs no driver on
// this side, since the host's driver renders the job.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "winsys/winsys.h"

namespace rprint {

inline constexpr base::ErrorKind kErrArchMismatchKind{"arch-mismatch"};
// The host's driver is for the other bitness of Windows; the driver download
// returns errors with this identity.
inline constexpr base::ErrorId ErrArchMismatch = &kErrArchMismatchKind;

// Fetches a host printer's driver package into dir: the path of its INF
// file, or an empty path when the host's driver comes with Windows.
using DriverDownload = std::function<base::Result<std::string>(
    const std::string& addr, int64_t port, const std::string& key, const std::string& printer, const std::string& dir)>;

// The name of the forwarding port for a local port: "VLRP_19640".
std::string ForwardPortName(int64_t local_port);

// Whether a driver of that name is installed (always true on Linux).
bool DriverInstalled(const std::string& driver);
// Whether a printer of that local name exists.
bool PrinterExists(const std::string& name);
// Makes the driver available, downloading it from the host with download
// when it is not installed yet.
base::Status InstallDriver(const DriverDownload& download, const std::string& addr, int64_t port,
                           const std::string& key, const std::string& printer, const std::string& driver);
base::Status AddLocalPrinter(const std::string& name, const std::string& driver, int64_t local_port);
// Removes the printer and its port; either being gone already is no error.
base::Status RemoveLocalPrinter(const std::string& name, int64_t local_port);

// The spooler's name of the queue for a local printer name. Windows takes any
// name; CUPS refuses names with blanks, quotes, slashes, '#' and the like, so
// there such a name becomes a valid queue name made unique by a digest of the
// name, and the local name is kept as the queue's description.
std::string LocalQueueName(const std::string& local_name);

// How the system marks its own CUPS queues: this location, and the device
// ForwardDeviceURI(local port). A spooler reports such a queue's port as
// ForwardPortName(local port).
inline constexpr const char* kForwardQueueLocation = "VelaRemotePrint";
std::string ForwardDeviceURI(int64_t local_port);

// ---- The Windows implementation, built everywhere so that its logic can be
// tested with stand-in console tools.

// A name as a single-quoted PowerShell literal: every single quote
// (U+0027, U+2018-U+201B) doubled.
std::string psQuote(std::string_view name);
// Runs a PowerShell script that stops at its first error; on failure the
// error's message is firstLine of the output.
winsys::CmdResult ps(std::chrono::milliseconds timeout, const std::string& script);
// The first non-blank line of output, trimmed; else err's message.
std::string firstLine(std::string_view output, const base::Error& err);

std::string driverInstalledScript(const std::string& driver);
std::string printerExistsScript(const std::string& name);
std::string addDriverScript(const std::string& driver);
std::string addPrinterScript(const std::string& name, const std::string& driver, int64_t local_port);
std::string removePrinterScript(const std::string& name, int64_t local_port);

bool psDriverInstalled(const std::string& driver);
bool psPrinterExists(const std::string& name);
// drivers_dir: where downloaded packages are unpacked.
base::Status psInstallDriver(const DriverDownload& download, const std::string& drivers_dir, const std::string& addr,
                             int64_t port, const std::string& key, const std::string& printer,
                             const std::string& driver);
base::Status psAddLocalPrinter(const std::string& name, const std::string& driver, int64_t local_port);
base::Status psRemoveLocalPrinter(const std::string& name, int64_t local_port);

// LocalQueueName on Linux: the name itself when CUPS takes it, else the name
// with every refused character replaced by '_' and "-" + 8 hexadecimal digits
// of a digest of the name appended.
std::string cupsQueueName(const std::string& local_name);

}  // namespace rprint
