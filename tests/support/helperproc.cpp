/*
 * Lets the test binary act as a scripted helper process or as a fake console tool, chosen before
 * any test runs. A namespace-scope initializer reads the process's own arguments: a first argument
 * of "--printd-helper" runs the listed steps and exits. Otherwise, when PRINTD_FAKE_DIR names a
 * folder holding "<name>.fake" for the name the binary was started as, the binary answers as that
 * tool. FakeTools prepares that folder: it links or copies the binary under each tool name, writes
 * the answer file and puts the folder in front of PATH. Each fake call appends its arguments to
 * "<name>.calls", which Calls parses back.
 */
#include "support/helperproc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fileio.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "base/utf16.h"
#else
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace testsupport {

namespace {

#ifdef _WIN32
constexpr const char* kPathSep = ";";
constexpr const char* kExeSuffix = ".exe";
#else
constexpr const char* kPathSep = ":";
constexpr const char* kExeSuffix = "";
#endif

// On Windows the command line is split by CommandLineToArgvW; on Linux /proc/self/cmdline holds
// the arguments separated by NUL bytes, so each run up to a NUL becomes one argument, and the
// trailing NUL ends the loop without adding an empty argument.
std::vector<std::string> ownArgs() {
  std::vector<std::string> args;
#ifdef _WIN32
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  for (int i = 0; w && i < n; i++) args.push_back(base::Narrow(w[i]));
  if (w) ::LocalFree(w);
#else
  std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (!f) return args;
  std::string all;
  char buf[4096];
  size_t r;
  while ((r = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, r);
  std::fclose(f);
  size_t b = 0;
  while (b < all.size()) {
    size_t e = all.find('\0', b);
    if (e == std::string::npos) e = all.size();
    args.push_back(all.substr(b, e - b));
    b = e + 1;
  }
#endif
  return args;
}

std::string ownPath() {
#ifdef _WIN32
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  return base::Narrow(std::wstring_view(buf, n));
#else
  // The resolved executable path, so a start through a FakeTools symlink still yields the real
  // test binary.
  return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

// The name the program was started as, without folder and ".exe".
std::string invokedName() {
#ifdef _WIN32
  std::string p = ownPath();
#else
  // On Linux argv[0] is used instead of the executable path, because a fake tool is a symlink to
  // the test binary and only argv[0] keeps the symlink's name.
  auto a = ownArgs();
  std::string p = a.empty() ? "" : a[0];
#endif
  size_t s = p.find_last_of("/\\");
  std::string n = s == std::string::npos ? p : p.substr(s + 1);
  // The size check leaves a bare ".exe" whole; "lpstat.exe" becomes "lpstat".
  if (n.size() > 4 && (n.ends_with(".exe") || n.ends_with(".EXE"))) n.resize(n.size() - 4);
  return n;
}

void writeOut(bool err, const std::string& s) {
#ifdef _WIN32
  DWORD w;
  ::WriteFile(::GetStdHandle(err ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), s.data(), (DWORD)s.size(), &w, nullptr);
#else
  // write may take only part of the bytes, so it loops until all are written or a call fails.
  size_t off = 0;
  while (off < s.size()) {
    ssize_t r = ::write(err ? 2 : 1, s.data() + off, s.size() - off);
    if (r <= 0) break;
    off += r;
  }
#endif
}

// The reverse of Hex, two digits per byte: "6869" gives "hi"; a last odd digit is ignored.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
  return out;
}

// Starts another copy of the test binary; *pid is set only when the start succeeded. The child
// inherits the standard handles, so it writes to the same output as this process.
void spawnSelf(const std::vector<std::string>& args, bool newSession, long* pid) {
#ifdef _WIN32
  std::wstring line = L"\"" + base::Widen(ownPath()) + L"\"";
  for (const auto& a : args) line += L" " + base::Widen(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    if (pid) *pid = (long)pi.dwProcessId;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
#else
  std::string exe = ownPath();
  std::vector<char*> argv{exe.data()};
  // posix_spawn wants non-const char*, so the arguments are copied into strings it can point into.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (newSession) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t p = 0;
  if (posix_spawn(&p, exe.c_str(), nullptr, &attr, argv.data(), environ) == 0 && pid) *pid = p;
  posix_spawnattr_destroy(&attr);
#endif
}

// Steps start at args[2], after the program and the marker; each is "op:value" split at the first
// colon, and unknown ops are skipped. _Exit ends the process at once, without running static
// destructors.
[[noreturn]] void runHelper(const std::vector<std::string>& args) {
  for (size_t i = 2; i < args.size(); i++) {
    const std::string& s = args[i];
    size_t c = s.find(':');
    std::string op = s.substr(0, c), val = c == std::string::npos ? "" : s.substr(c + 1);
    if (op == "out") writeOut(false, unhex(val));
    if (op == "err") writeOut(true, unhex(val));
    if (op == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(val)));
    if (op == "exit") std::_Exit(std::stoi(val));
    // The sleeper is not waited for, so this process may end while it still runs.
    if (op == "tree") spawnSelf({"--printd-helper", "sleep:" + val}, false, nullptr);
    if (op == "escape" || op == "child") {
      long pid = 0;
      // Only escape gives the sleeper a session of its own; the pid goes into the file named by
      // the value, for a later ProcessAlive check.
      spawnSelf({"--printd-helper", "sleep:30000"}, op == "escape", &pid);
      WriteAll(val, std::to_string(pid));
    }
    if (op == "args") {
      // args takes every remaining argument, so no step after it runs.
      for (size_t j = i + 1; j < args.size(); j++) writeOut(false, "[" + Hex(args[j]) + "]\n");
      break;
    }
  }
  std::_Exit(0);
}

// Each call appends one record: the argument count, then each argument's byte length and bytes,
// each ended by a newline. Lengths let arguments hold newlines: "a" and "b\nc" give
// "2\n1\na\n3\nb\nc\n".
[[noreturn]] void runFake(const std::string& dir, const std::string& name) {
  auto args = ownArgs();
  std::string rec = std::to_string(args.size() - 1) + "\n";
  for (size_t i = 1; i < args.size(); i++) rec += std::to_string(args[i].size()) + "\n" + args[i] + "\n";
  if (std::FILE* f = base::OpenFile(base::JoinPath(dir, name + ".calls"), "ab")) {
    std::fwrite(rec.data(), 1, rec.size(), f);
    std::fclose(f);
  }
  std::string spec = ReadAll(base::JoinPath(dir, name + ".fake"));
  // "<exit code> <sleep ms>\n<output bytes>"
  size_t nl = spec.find('\n');
  // atoi stops at the space; a sleep is read only when a space comes before the first newline. "3
  // 250\nhello" sleeps 250 ms, prints "hello" and exits with 3.
  int code = std::atoi(spec.c_str());
  size_t sp = spec.find(' ');
  int sleep_ms = sp < nl ? std::atoi(spec.c_str() + sp + 1) : 0;
  if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  writeOut(false, nl == std::string::npos ? "" : spec.substr(nl + 1));
  std::_Exit(code);
}

// Runs before the tests: a helper or fake-tool start never reaches them.
const bool g_helper_checked = [] {
  auto args = ownArgs();
  // The helper marker is checked first, so a helper start never acts as a fake tool.
  if (args.size() >= 2 && args[1] == "--printd-helper") runHelper(args);
  std::string dir = base::Getenv("PRINTD_FAKE_DIR");
  if (!dir.empty()) {
    std::string name = invokedName();
    if (base::FileExists(base::JoinPath(dir, name + ".fake"))) runFake(dir, name);
  }
  return true;
}();

}  // namespace

std::string HelperExe() { return g_helper_checked ? ownPath() : ""; }

std::vector<std::string> HelperArgs(std::vector<std::string> steps) {
  steps.insert(steps.begin(), "--printd-helper");
  return steps;
}

// Lowercase, high digit first: "\n" gives "0a".
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// dir_ is declared before path_ and fake_dir_, so the folder exists when its path is used here; a
// tool name is then found in it before any other PATH entry.
FakeTools::FakeTools()
    : path_("PATH", dir_.path() + kPathSep + base::Getenv("PATH")), fake_dir_("PRINTD_FAKE_DIR", dir_.path()) {}

void FakeTools::Set(const std::string& name, const std::string& output, int exit_code, int sleep_ms) {
  std::string exe = dir_.Join(name + kExeSuffix);
  // The link or copy is made once per name; a later Set only rewrites the answer file, which each
  // call reads anew.
  if (!base::FileExists(exe)) {
    std::error_code ec;
#ifdef _WIN32
    std::filesystem::copy_file(base::ToPath(HelperExe()), base::ToPath(exe), ec);
#else
    // A symlink keeps the tool name in argv[0] for invokedName, while Windows needs a copy named
    // after the tool.
    std::filesystem::create_symlink(HelperExe(), exe, ec);
#endif
  }
  WriteAll(dir_.Join(name + ".fake"), std::to_string(exit_code) + " " + std::to_string(sleep_ms) + "\n" + output);
}

// Reads back the records of runFake: a count line, then per argument a length line and that many
// bytes, whose newline pos += len + 1 skips.
std::vector<std::vector<std::string>> FakeTools::Calls(const std::string& name) const {
  std::vector<std::vector<std::string>> calls;
  std::string p = dir_.Join(name + ".calls");
  if (!base::FileExists(p)) return calls;
  std::string all = ReadAll(p);
  size_t pos = 0;
  auto number = [&] {
    size_t nl = all.find('\n', pos);
    long v = std::atol(all.substr(pos, nl - pos).c_str());
    pos = nl + 1;
    return v;
  };
  while (pos < all.size()) {
    long n = number();
    std::vector<std::string> call;
    for (long i = 0; i < n; i++) {
      long len = number();
      call.push_back(all.substr(pos, len));
      pos += len + 1;
    }
    calls.push_back(call);
  }
  return calls;
}

bool ProcessAlive(long pid) {
#ifdef _WIN32
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
  if (!h) return false;
  DWORD code = 0;
  bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return alive;
#else
  // Signal 0 only checks that the pid exists and may be signalled.
  if (::kill((pid_t)pid, 0) != 0) return false;
  // A zombie still answers kill; its state in /proc says Z.
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the ") " that closes the command name; rfind is used because the name
  // itself may contain parentheses.
  size_t rp = stat.rfind(')');
  return !(rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z');
#endif
}

}  // namespace testsupport
