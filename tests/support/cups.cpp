/*
 * Test support for a private CUPS scheduler and a loopback TCP sink that stands in for a printer.
 * CupsServer::Start writes config files into a folder of its own, starts cupsd (spawned directly
 * on POSIX, through /bin/sh under Wine), waits until it answers and points CUPS_SERVER at its Unix
 * socket. Tool runs CUPS command-line programs with a time limit, AddQueue and AddSinkQueue create
 * raw queues through lpadmin, and Jobs reads lpstat output. SinkListener accepts on a thread and
 * reads each connection on its own thread, recording byte count, CRC-32 and optionally the bytes
 * once the peer closes. Under Wine, RerunWithCups reruns the current test in a child whose
 * environment points Start at a prepared folder.
 */
#include "support/cups.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <sstream>

#include "base/fileio.h"
#include "base/random.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "base/utf16.h"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <cups/cups.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace testsupport {

#ifndef _WIN32
// Builds a ServerBin under dir that mirrors /usr/lib/cups through symlinks but has a real backend
// folder, so the PRINTD_EXE copy can be added as back end vlrp. Returns the config line, or ""
// when the backend folder or the copy fails; a failed single link is ignored.
std::string CupsServerBin(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path sys = "/usr/lib/cups";
  fs::path bin = fs::path(dir) / "bin";
  std::error_code ec;
  fs::create_directories(bin / "backend", ec);
  if (ec) return "";
  for (const auto& e : fs::directory_iterator(sys, ec)) {
    // Linked wholesale, backend would lead into the system folder, and the vlrp copy would land
    // there.
    if (e.path().filename() == "backend") continue;
    fs::create_directory_symlink(e.path(), bin / e.path().filename(), ec);
  }
  for (const auto& e : fs::directory_iterator(sys / "backend", ec))
    fs::create_symlink(e.path(), bin / "backend" / e.path().filename(), ec);
  // A copy, not a link: the scheduler runs back ends as user lp, who must be
  // able to reach the file, and it checks that root owns it.
  fs::copy_file(PRINTD_EXE, bin / "backend" / "vlrp", fs::copy_options::overwrite_existing, ec);
  if (ec) return "";
  // Every level gets 0755 so that user lp can walk down to vlrp and run it.
  for (const fs::path& p : {fs::path(dir), bin, bin / "backend", bin / "backend" / "vlrp"}) ::chmod(p.c_str(), 0755);
  return "ServerBin " + bin.string() + "\n";
}
#endif

namespace {

// kStartLimit bounds the wait for the scheduler to answer, kToolLimit each tool run, and
// kCupsDirEnv names the folder variable that RerunWithCups passes to Start.
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kToolLimit = std::chrono::seconds(60);
const char* const kCupsDirEnv = "PRINTD_TEST_CUPS_DIR";

std::string cupsFilesConf(const std::string& d) {
  return "ServerRoot " + d + "/etc\n" + "RequestRoot " + d + "/spool\n" + "TempDir " + d + "/tmp\n" + "CacheDir " + d +
         "/cache\n" + "StateDir " + d + "/s\n" + "ErrorLog " + d + "/log/error_log\n" + "AccessLog " + d +
         "/log/access_log\n" + "PageLog " + d + "/log/page_log\n" + "Printcap " + d + "/s/printcap\n" +
         "FileDevice Yes\n" + "SystemGroup root\n";
}

// The only listener is d/s/cups.sock, which Start polls and CUPS_SERVER names. The policy lets any
// local user see every job and its values, and PreserveJobHistory keeps finished jobs for Jobs
// with activeOnly false.
std::string cupsdConf(const std::string& d) {
  return "Listen " + d + "/s/cups.sock\n" +
         "Browsing No\n"
         "BrowseLocalProtocols none\n"
         "DefaultShared No\n"
         "WebInterface No\n"
         "DefaultAuthType None\n"
         "LogLevel info\n"
         "MaxLogSize 0\n"
         "ErrorPolicy abort-job\n"
         "JobRetryInterval 5\n"
         "PreserveJobHistory Yes\n"
         "<Location />\n  Order allow,deny\n  Allow localhost\n</Location>\n"
         "<Policy default>\n"
         "  JobPrivateAccess all\n  JobPrivateValues none\n"
         "  SubscriptionPrivateAccess all\n  SubscriptionPrivateValues none\n"
         "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
         "</Policy>\n";
}

// Where a CUPS tool lives, as a Unix path.
std::string toolPath(const std::string& name) {
  // A name with a slash is taken as a path; otherwise the first match in the fixed list wins, else
  // the bare name is returned, which posix_spawn then treats as a path relative to the working
  // directory.
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string p = dir + name;
#ifdef _WIN32
    // Under Wine the Z: drive is taken as the Unix root; only existence is checked here, not
    // whether the file can run.
    if (base::FileExists("Z:" + p)) return p;
#else
    if (access(p.c_str(), X_OK) == 0) return p;
#endif
  }
  return name;
}

// A Unix path as this process opens it.
std::string localPath(const std::string& unixPath) {
#ifdef _WIN32
  // For example "/tmp/x/s" becomes "Z:\tmp\x\s".
  std::string p = "Z:" + unixPath;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
#else
  return unixPath;
#endif
}

#ifdef _WIN32
// Quotes an argument for the Windows command-line parser: backslashes are doubled only where they
// come before a quote, in the text or the closing one. For example a\"b becomes "a\\\"b"; an empty
// argument becomes "", and one without space, tab or quote is returned unchanged.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

std::wstring commandLine(const std::vector<std::string>& args) {
  std::wstring cl;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) cl += L' ';
    cl += quoteArg(base::Widen(args[i]));
  }
  return cl;
}

// Runs a Linux program under Wine. Wine hands such a program neither the
// pipes nor the exit code of a Windows child, and can't end it: a shell
// bounds the run and leaves output and exit code in files.
int runLinux(const std::vector<std::string>& args, std::string* out, std::chrono::milliseconds limit) {
  // Each call gets random files under /tmp: .out for the output and .code for the exit status.
  // secs is the limit in whole seconds plus one, so 60000 ms gives 61.
  std::string base = "/tmp/printd-run-" + *base::RandomHex(6);
  long secs = long(limit.count() / 1000) + 1;
  // The shell receives the program as $0 and its arguments as $@. The status goes to .tmp first
  // and is then renamed, so the poll below never reads a half-written .code.
  std::vector<std::string> cl{localPath("/bin/sh"), "-c",
                              "timeout " + std::to_string(secs) + " \"$0\" \"$@\" >" + base +
                                  ".out 2>&1 </dev/null; echo $? >" + base + ".tmp; mv " + base + ".tmp " + base +
                                  ".code"};
  cl.insert(cl.end(), args.begin(), args.end());
  std::wstring line = commandLine(cl);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  // Both handles are closed at once: only the .code file tells when the run has ended.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Polls every 5 ms for up to limit plus 5 s; if no .code file appears, the result is -1.
  auto end = std::chrono::steady_clock::now() + limit + std::chrono::seconds(5);
  int code = -1;
  while (std::chrono::steady_clock::now() < end) {
    auto c = base::ReadFile(localPath(base + ".code"));
    if (c) {
      code = std::atoi(c->c_str());
      break;
    }
    Sleep(5);
  }
  if (out) {
    auto o = base::ReadFile(localPath(base + ".out"));
    *out = o ? *o : "";
  }
  base::RemoveFile(localPath(base + ".out"));
  base::RemoveFile(localPath(base + ".code"));
  return code;
}
#else
// Spawns args[0] by path with stdin on /dev/null and stdout and stderr on one pipe. A reader
// thread drains the pipe meanwhile, so a talkative child never blocks on a full pipe. The result
// is the exit status, or -1 on spawn failure, timeout or death by signal.
int runCapture(const std::vector<std::string>& args, std::string* out, std::chrono::milliseconds limit) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end so the reader sees end of file once the child is gone.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  std::string collected;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, size_t(n));
  });
  // Polls every 2 ms; past the limit the child is killed with SIGKILL and reaped.
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool done = false;
  while (!done) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      done = true;
    } else if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  reader.join();
  close(fds[0]);
  if (out) *out = collected;
  return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True as soon as something accepts on the Unix socket. snprintf cuts a path longer than sun_path,
// hence the short folder names.
bool socketAnswers(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}
#endif

#ifdef _WIN32
using sock_t = SOCKET;
// Both helpers take intptr_t, so the one field fd_ can hold a Windows SOCKET as well as a POSIX
// descriptor.
void closeSock(intptr_t s) { closesocket(SOCKET(s)); }
void shutdownSock(intptr_t s) { shutdown(SOCKET(s), SD_BOTH); }
void netInit() {
  // WSAStartup runs once per process, through the static's initializer.
  static bool once = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)once;
}
#else
using sock_t = int;
void closeSock(intptr_t s) { close(int(s)); }
void shutdownSock(intptr_t s) { shutdown(int(s), SHUT_RDWR); }
void netInit() {}
#endif

}  // namespace

// --- SinkListener -------------------------------------------------------------

SinkListener::SinkListener(bool keepBytes) : keep_(keepBytes) {
  // Binds loopback port 0 so the system picks a free port, which getsockname then reads back. On
  // failure the socket is closed, no thread starts, and fd_ and port_ keep the values they had.
  netInit();
  sock_t s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  socklen_t len = sizeof sa;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 16) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    closeSock(intptr_t(s));
    return;
  }
  fd_ = intptr_t(s);
  port_ = ntohs(sa.sin_port);
  threads_.emplace_back([this] { acceptLoop(); });
}

// stopping_ is set under mu_ before the listening socket is woken, so acceptLoop exits instead of
// handling a new connection. Windows closes the socket before the join to wake accept; POSIX
// closes only after the join, so the descriptor is not reused while acceptLoop holds it.
SinkListener::~SinkListener() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (fd_ != -1) shutdownSock(fd_);
#ifdef _WIN32
  if (fd_ != -1) closeSock(fd_);
#endif
  for (auto& t : threads_) t.join();
#ifndef _WIN32
  if (fd_ != -1) closeSock(fd_);
#endif
}

// Each accepted connection gets its own reader thread; the loop ends when stopping_ is set or
// accept fails.
void SinkListener::acceptLoop() {
  std::vector<intptr_t> conns;
  std::vector<std::thread> readers;
  for (;;) {
    sock_t c = accept(sock_t(fd_), nullptr, nullptr);
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        // A connection accepted during shutdown is closed at once and not counted.
        if (intptr_t(c) >= 0 && c != sock_t(-1)) closeSock(intptr_t(c));
        break;
      }
      if (c == sock_t(-1)) break;
      // accepted_ grows at accept time, but done_ only when a stream ends, so Accepted can exceed
      // Received().size().
      accepted_++;
    }
    conns.push_back(intptr_t(c));
    readers.emplace_back([this, c] {
      Conn got;
      // A running zlib CRC over all chunks equals the CRC-32 of the whole stream.
      uLong crc = crc32(0, nullptr, 0);
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto n = recv(c, buf.data(), int(buf.size()), 0);
        // Ends on peer close (0) or on error or shutdown (below 0); what was read so far is still
        // recorded.
        if (n <= 0) break;
        got.bytes += uint64_t(n);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), uInt(n));
        if (keep_) got.data.append(buf.data(), size_t(n));
      }
      got.crc = uint32_t(crc);
      std::lock_guard lock(mu_);
      done_.push_back(std::move(got));
    });
  }
  // Ends readers still waiting on a peer that never closed.
  for (auto c : conns) shutdownSock(c);
  for (auto& t : readers) t.join();
  for (auto c : conns) closeSock(c);
}

// Returns a copy of the finished connections, in the order their streams ended.
std::vector<SinkListener::Conn> SinkListener::Received() const {
  std::lock_guard lock(mu_);
  return done_;
}

size_t SinkListener::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

// Polls every 5 ms until at least n connections have ended, not just been accepted; false once the
// timeout has passed.
bool SinkListener::WaitConnections(size_t n, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (done_.size() >= n) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// --- CupsServer ---------------------------------------------------------------

CupsServer::~CupsServer() { Stop(); }

// args must not be empty: args[0] is resolved by toolPath before the run, and the result is the
// tool's exit status or -1.
int CupsServer::Tool(const std::vector<std::string>& args, std::string* out) const {
  std::vector<std::string> full = args;
  full[0] = toolPath(full[0]);
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kToolLimit);
#ifdef _WIN32
  return runLinux(full, out, limit);
#else
  return runCapture(full, out, limit);
#endif
}

// Does nothing if a scheduler is already running. ownDir_ is set even for a folder given by the
// environment, so Stop deletes that too.
base::Status CupsServer::Start() {
  if (pid_) return base::Ok();
  std::string given = base::Getenv(kCupsDirEnv);
  if (!given.empty()) {
    dir_ = given;  // chosen by the parent of this process, see RerunWithCups
  } else {
    dir_ = "/tmp/printd-cups-" + *base::RandomHex(5);  // short: socket paths end at ~107 bytes
  }
  ownDir_ = true;
  socket_ = dir_ + "/s/cups.sock";
  // The empty suffix creates dir_ itself.
  for (const char* sub : {"", "/etc", "/spool", "/tmp", "/cache", "/s", "/log"}) {
    TRY(base::MakeDirs(localPath(dir_ + sub)));
#ifndef _WIN32
    // The back ends run as user lp and need to reach the folder.
    chmod((dir_ + sub).c_str(), 0755);
#endif
  }
#ifdef _WIN32
  std::string files = cupsFilesConf(dir_);
#else
  std::string files = cupsFilesConf(dir_) + CupsServerBin(dir_);
#endif
  TRY(base::WriteNewFile(localPath(dir_ + "/etc/cups-files.conf"), files, base::FileAccess::kDefault));
  TRY(base::WriteNewFile(localPath(dir_ + "/etc/cupsd.conf"), cupsdConf(dir_), base::FileAccess::kDefault));
  std::string cupsd = toolPath("cupsd");
  std::string confC = dir_ + "/etc/cupsd.conf", confS = dir_ + "/etc/cups-files.conf";
#ifdef _WIN32
  // Wine starts Linux programs but can't signal them: a shell notes the
  // scheduler's pid for Stop.
  std::string script = "chmod -R 755 " + dir_ + "; echo $$ > " + dir_ + "/cupsd.pid; exec " + cupsd + " -f -c " +
                       confC + " -s " + confS + " >/dev/null 2>&1";
  std::wstring cl = commandLine({localPath("/bin/sh"), "-c", script});
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cl.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return base::Fail("cupsd did not start");
  CloseHandle(pi.hThread);
  // Wine gives no usable handle of a Linux process; the pid file stands in.
  if (pi.hProcess) CloseHandle(pi.hProcess);
  // Any nonzero value marks the scheduler as running; Stop finds the real pid in cupsd.pid.
  pid_ = 1;
  // Set before polling so that the lpstat run by Tool asks this scheduler.
  base::Setenv("CUPS_SERVER", socket_);
  auto end = std::chrono::steady_clock::now() + kStartLimit;
  std::string out;
  for (;;) {
    // Ready when lpstat -r exits 0 and reports a running scheduler; otherwise it retries every 20
    // ms until kStartLimit, then Stop ends it and removes the folder.
    if (Tool({"lpstat", "-r"}, &out) == 0 && out.find("scheduler is running") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > end) {
      Stop();
      return base::Fail("cupsd did not come up: " + out);
    }
    Sleep(20);
  }
#else
  // -f keeps cupsd in the foreground, so the spawned pid is the scheduler itself and waitpid can
  // reap it.
  const char* argv[] = {cupsd.c_str(), "-f", "-c", confC.c_str(), "-s", confS.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Failf("cupsd did not start: %d", rc);
  pid_ = pid;
  auto end = std::chrono::steady_clock::now() + kStartLimit;
  // Ready as soon as the socket accepts. If cupsd exits first, pid_ is cleared so Stop sends no
  // signal, and the error names the log.
  while (!socketAnswers(socket_)) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid_ = 0;
      return base::Fail("cupsd ended at start; see " + dir_ + "/log/error_log");
    }
    if (std::chrono::steady_clock::now() > end) {
      Stop();
      return base::Fail("cupsd did not come up");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  base::Setenv("CUPS_SERVER", socket_);
  cupsSetServer(socket_.c_str());  // this thread read the variable already, perhaps
#endif
  return base::Ok();
}

// Stops the scheduler, then removes the folder; once pid_ and ownDir_ are cleared, further calls
// do nothing, as when the destructor runs after an explicit Stop.
void CupsServer::Stop() {
  if (pid_) {
#ifdef _WIN32
    std::string pidFile = dir_ + "/cupsd.pid";
    std::string out;
    // The shell sends SIGTERM to the pid from the file, checks up to 300 times at 10 ms intervals,
    // then sends SIGKILL.
    int rc = runLinux({"/bin/sh", "-c",
                       "p=$(cat " + pidFile + "); kill $p; i=0; while kill -0 $p 2>/dev/null && [ $i -lt 300 ]; "
                       "do sleep 0.01; i=$((i+1)); done; kill -9 $p 2>/dev/null; true"},
                      &out, std::chrono::seconds(10));
    if (rc != 0) fprintf(stderr, "stopping cupsd: %d %s\n", rc, out.c_str());
#else
    pid_t pid = pid_t(pid_);
    // SIGTERM, then up to 3 s for the scheduler to exit, then SIGKILL and a blocking reap;
    // cupsSetServer(nullptr) puts libcups back on its default server.
    kill(pid, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status;
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    cupsSetServer(nullptr);
#endif
    pid_ = 0;
    base::Setenv("CUPS_SERVER", "");
  }
  if (ownDir_ && !dir_.empty()) {
#ifdef _WIN32
    // Wine won't delete what CUPS made read-only.
    runLinux({"/bin/rm", "-rf", dir_}, nullptr, std::chrono::seconds(10));
#endif
    std::error_code ec;
    // Errors are ignored; a folder left behind does not fail the test.
    std::filesystem::remove_all(base::ToPath(localPath(dir_)), ec);
    ownDir_ = false;
  }
}

base::Status CupsServer::AddQueue(const std::string& name, const std::string& device,
                                  const std::vector<std::string>& extra) {
  // -E enables the queue and lets it accept jobs, and -m raw passes job bytes through unchanged;
  // extra is appended last, so callers can add options.
  std::vector<std::string> args{"lpadmin", "-p", name, "-E", "-v", device, "-m", "raw"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string out;
  int rc = Tool(args, &out);
  if (rc != 0) return base::Fail("lpadmin failed (" + std::to_string(rc) + "): " + out);
  return base::Ok();
}

base::Status CupsServer::AddPlainQueue(const std::string& name, const std::vector<std::string>& extra) {
  // Output goes to /dev/null, which the FileDevice setting in cups-files.conf permits.
  return AddQueue(name, "file:///dev/null", extra);
}

base::Result<std::unique_ptr<SinkListener>> CupsServer::AddSinkQueue(const std::string& name,
                                                                     const std::vector<std::string>& extra,
                                                                     bool keepBytes) {
  auto sink = std::make_unique<SinkListener>(keepBytes);
  if (!sink->ok()) return base::Fail("no listening socket for the sink");
  // waiteof=false makes the socket back end close after sending without waiting for the sink to
  // close, and the sink records a job only once its connection closes.
  TRY(AddQueue(name, "socket://127.0.0.1:" + std::to_string(sink->port()) + "/?waiteof=false", extra));
  // The caller owns the sink and must keep it alive while jobs print; destroying it ends every
  // open connection.
  return sink;
}

std::vector<CupsJob> CupsServer::Jobs(const std::string& queue, bool activeOnly) const {
  std::string out;
  std::vector<CupsJob> jobs;
  // lpstat finds no queue by a non-ASCII name, and prints such names
  // percent-encoded: list every queue's jobs and pick.
  if (Tool({"lpstat", "-W", activeOnly ? "not-completed" : "all", "-o"}, &out) != 0) return jobs;
  // Builds the name as lpstat prints it: each byte of 0x80 or above, and '%', becomes %XX in
  // upper-case hex, so "é" (C3 A9) becomes "%C3%A9".
  std::string encoded;
  for (unsigned char c : queue) {
    if (c < 0x80 && c != '%') {
      encoded += char(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  std::istringstream in(out);
  std::string line;
  // "queue-12  root  1024  Tue 01 Dec ..."
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, user;
    // Lines with fewer than two words are skipped.
    if (!(words >> id >> user)) continue;
    // The last dash splits the id, so queue names may hold dashes: "my-queue-12" gives queue
    // "my-queue" and job 12.
    size_t dash = id.rfind('-');
    if (dash == std::string::npos) continue;
    std::string name = id.substr(0, dash);
    if (name != queue && name != encoded) continue;
    CupsJob j;
    j.id = std::atoi(id.c_str() + dash + 1);
    j.user = user;
    jobs.push_back(j);
  }
  return jobs;
}

#ifdef _WIN32
// True only in a child started by RerunWithCups, which sets the folder variable.
bool HasCupsEnv() { return !base::Getenv(kCupsDirEnv).empty(); }

// Runs the current test alone in a child Wine process started through /usr/bin/env, with
// CUPS_SERVER and the folder variable naming a fresh folder. Start in the child adopts that
// folder. The child's output is echoed, the folder deleted, and the child's exit code returned; -1
// if not under Wine or no test is running.
int RerunWithCups() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return -1;
  wchar_t exe[MAX_PATH];
  if (!GetModuleFileNameW(nullptr, exe, MAX_PATH)) return -1;
  // A Wine process takes its Unix environment from whoever started it, not
  // from the Windows one: start the child through a Linux program.
  using unixName = char*(CDECL*)(const wchar_t*);
  // Looked up at run time: kernel32 exports wine_get_unix_file_name only under Wine, and its
  // result is freed with HeapFree.
  auto toUnix = reinterpret_cast<unixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!toUnix) return -1;  // not under Wine
  char* unixExe = toUnix(exe);
  if (!unixExe) return -1;
  std::string exePath = unixExe;
  HeapFree(GetProcessHeap(), 0, unixExe);
  std::string loader = base::Getenv("WINELOADER");
  // Falls back to a fixed loader path when WINELOADER is unset or names no file.
  if (loader.empty() || !base::FileExists(localPath(loader))) loader = "/usr/lib/wine/wine64";

  std::string dir = "/tmp/printd-cups-" + *base::RandomHex(5);
  std::string out;
  int code = runLinux({"/usr/bin/env", "CUPS_SERVER=" + dir + "/s/cups.sock", std::string(kCupsDirEnv) + "=" + dir,
                       loader, exePath,
                       std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                      &out, std::chrono::minutes(5));
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
  runLinux({"/bin/rm", "-rf", dir}, nullptr, std::chrono::seconds(10));
  return code;
}
#endif

}  // namespace testsupport
