// printd: the entry point. Chooses the run mode from the command line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fileio.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "base/version.h"
#include "cmd/printd/platform.h"
#include "cmd/printd/service.h"
#include "printsvc/cleanup.h"
#include "rprint/cupsbackend.h"
#include "rprint/runtime.h"

namespace printd {

// Prints the message on standard output and ends the process with code 1.
template <class... A>
[[noreturn]] void exit(std::string_view fmt, const A&... args) {
  std::string line = base::Format(fmt, args...) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::exit(1);
}

int runConsole() {
  PrepareStopNotice();
  std::unique_ptr<rprint::Runtime> rt = newRuntime();
  rt->Start();
  std::printf("按 Ctrl+C 停止。\n");
  std::fflush(stdout);
  WaitStopNotice();
  rt->Stop();
  StopNoticeHandled();
  return 0;
}

[[noreturn]] void notInThisBuild(const char* what) {
  exit("此版本尚不支持%s", what);
}

int Main(int argc, char** argv) {
  std::vector<std::string> args = ProgramArgs(argc, argv);
  std::string program = args.empty() ? std::string("printd") : args[0];
#ifndef _WIN32
  // Installed as CUPS's back end for the system's own queues. CUPS passes
  // the device address as the program path.
  if (base::ToPath(program).filename() == rprint::kCupsBackendScheme ||
      program.rfind(std::string(rprint::kCupsBackendScheme) + "://", 0) == 0)
    return rprint::RunCupsBackend(args);
#endif

  bool service = false, install = false, uninstall = false, console = false;
  int64_t wait_pid = 0;
  base::FlagSet flags(program);
  flags.Bool("service", &service, "以 Windows 服务身份运行（服务管理器调用）");
  flags.Bool("install", &install, "安装为开机自启服务");
  flags.Bool("uninstall", &uninstall, "卸载服务，删除本程序添加的远程打印机");
  flags.Bool("console", &console, "在控制台前台运行（排障用）");
  flags.Int("wait-pid", &wait_pid, "更新后等待旧界面进程退出再开窗口");

  std::string out;
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  switch (flags.Parse(rest, out)) {
    case base::FlagSet::Outcome::kHelp:
      std::fputs(out.c_str(), stderr);
      return 0;
    case base::FlagSet::Outcome::kError:
      std::fputs(out.c_str(), stderr);
      return 2;
    case base::FlagSet::Outcome::kOk:
      break;
  }

  if (install) notInThisBuild("安装服务");
  if (uninstall) {
    // Printers first: they must go even when the service part fails.
    printsvc::removeAllRemotes();
    notInThisBuild("卸载服务");
  }
  if (service) notInThisBuild("以服务身份运行");
  if (console) return runConsole();
  notInThisBuild("设置窗口");
}

}  // namespace printd

int main(int argc, char** argv) { return printd::Main(argc, argv); }
