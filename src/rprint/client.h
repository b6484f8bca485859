#pragma once
// The client side of the sharing protocol, apart from sending jobs: asking a
// host who it is, and fetching and unpacking a printer's driver package.
// The functions keep no state and may run on any thread.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "rprint/host.h"

namespace rprint {

// "http://" + addr + ":" + port + path_query; an address holding a colon (an
// IPv6 literal) goes into square brackets.
std::string HostURL(const std::string& addr, int64_t port, const std::string& path_query);

// The environment name of this machine's drivers, as a host reports its own
// in X-VelaPrint-Env: "Windows x64"; on Linux what the CUPS adapter reports
// ("Linux x86_64").
std::string LocalDriverEnv();

// GET /v1/info; timeout bounds the whole exchange. Transport failures come
// back as they are; a reply other than 200 is "共享端返回 HTTP %d"; a 200
// that isn't a HostInfo object is "对方不是 Vela远程打印 共享端".
base::Result<HostInfo> FetchInfo(const std::string& addr, int64_t port, const std::string& key,
                                 std::chrono::milliseconds timeout);

// Downloads the driver package of a host's printer and unpacks it into a
// fresh folder under dir (named by NewID): the path of its INF file, or ""
// when the host's printer uses a driver that comes with Windows. A driver
// for another environment gives an error that Is(ErrArchMismatch). Fits
// DriverDownload (rprint/manage.h).
base::Result<std::string> DownloadDriver(const std::string& addr, int64_t port, const std::string& key,
                                         const std::string& printer, const std::string& dir);

// Unpacks the archive into dir. Entry names use "/" or "\" between folders;
// a name that would land outside dir (".." components, absolute names,
// drive letters) or a symbolic link gives "非法路径 %s" before anything of it
// is written. Files written before a failure stay.
base::Status unzip(const std::string& archive, const std::string& dir);

}  // namespace rprint
