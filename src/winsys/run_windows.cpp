/*
 * Runs a program found along PATH with CreateProcessW, hidden, with standard input from NUL and
 * standard output and error in a named pipe whose overlapped read end stays here. The program is
 * put in a job object so that Kill, possibly called from another thread, can end it and what it
 * started; Kill reaches the handles through Impl under its mutex and sets the stop event that
 * wakes Run's waits. A non-zero exit code becomes the status.
 */
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/fileio.h"
#include "base/utf16.h"
#include "winsys/child.h"
#include "winsys/winsys.h"

namespace winsys::detail {

namespace {

// Handles are made inheritable only while a process is being created under
// this lock, so that a concurrent run can't inherit another run's pipe.
std::mutex g_spawn_mu;
// Numbers the pipes of this process so that each run gets its own pipe name.
std::atomic<unsigned> g_pipe_seq{0};

bool isFile(const std::wstring& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring lower(std::wstring s) {
  for (auto& c : s)
    if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
  return s;
}

// Splits PATHEXT at ';', lower-cases each part and adds a leading dot where it is missing, so
// "EXE;.Bat" gives .exe and .bat. Empty parts are dropped, and an empty variable gives the default
// list.
std::vector<std::wstring> pathExts() {
  std::wstring env = base::Widen(base::Getenv("PATHEXT"));
  if (env.empty()) env = L".com;.exe;.bat;.cmd";
  std::vector<std::wstring> exts;
  size_t b = 0;
  while (b <= env.size()) {
    size_t e = env.find(L';', b);
    if (e == std::wstring::npos) e = env.size();
    std::wstring x = lower(env.substr(b, e - b));
    if (!x.empty()) exts.push_back(x[0] == L'.' ? x : L"." + x);
    b = e + 1;
  }
  return exts;
}

// file itself when its extension is executable, else file + each extension.
bool findExecutable(const std::wstring& file, const std::vector<std::wstring>& exts, std::wstring& found) {
  // The last dot marks an extension only when no separator follows it: for C:\a.b\tool the last
  // match is '\', so there is none. A name whose extension isn't listed or isn't a file still gets
  // each extension appended, as in tool.exe.com.
  size_t dot = file.find_last_of(L".\\/");
  if (dot != std::wstring::npos && file[dot] == L'.') {
    std::wstring ext = lower(file.substr(dot));
    for (const auto& x : exts)
      if (x == ext && isFile(file)) {
        found = file;
        return true;
      }
  }
  for (const auto& x : exts) {
    if (isFile(file + x)) {
      found = file + x;
      return true;
    }
  }
  return false;
}

// The program's path: a name with a separator as it is, a bare name along
// PATH (not the current folder, where anything may have been put).
bool lookPath(const std::string& program, std::wstring& found) {
  std::wstring name = base::Widen(program);
  if (name.empty()) return false;
  auto exts = pathExts();
  // A separator or a drive colon makes the name a path, which is taken as it is.
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return findExecutable(name, exts, found);
  std::wstring path = base::Widen(base::Getenv("PATH"));
  size_t b = 0;
  while (b <= path.size()) {
    size_t e = path.find(L';', b);
    if (e == std::wstring::npos) e = path.size();
    std::wstring dir = path.substr(b, e - b);
    // Quotes around an entry are stripped and a separator is added; the first directory in PATH
    // order that holds a match wins.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
      if (findExecutable(dir + name, exts, found)) return true;
    }
    b = e + 1;
  }
  return false;
}

// Owns one handle and closes it on reset or destruction. INVALID_HANDLE_VALUE, which some calls
// return on failure, is stored as null, so one bool test covers both kinds of failure.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset(HANDLE v = nullptr) {
    if (h) ::CloseHandle(h);
    h = v == INVALID_HANDLE_VALUE ? nullptr : v;
  }
  explicit operator bool() const { return h != nullptr; }
};

}  // namespace

// process and job copy handles that Run's locals own, and exist only so Kill can reach them. stop
// is a manual-reset event, so once set it stays signaled for every later wait.
struct Child::Impl {
  std::mutex mu;
  HANDLE process = nullptr;  // owned by Run
  HANDLE job = nullptr;      // owned by Run
  bool killed = false;
  Handle stop{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

Child::Child() : impl_(std::make_unique<Impl>()) {}
Child::~Child() = default;

void Child::Kill() {
  std::lock_guard lock(impl_->mu);
  impl_->killed = true;
  // The job holds everything the program started.
  if (impl_->job) ::TerminateJobObject(impl_->job, 1);
  if (impl_->process) ::TerminateProcess(impl_->process, 1);
  if (impl_->stop) ::SetEvent(impl_->stop.h);
}

void Child::Run(const std::string& program, const std::vector<std::string>& args) {
  std::wstring exe;
  if (!lookPath(program, exe)) {
    status = base::Fail(base::Format("找不到程序「%s」", program));
    return;
  }

  // One pipe for standard output and error; our end is overlapped so that
  // the read can be abandoned when the run is killed.
  std::wstring pipeName = L"\\\\.\\pipe\\printd-run-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                          std::to_wstring(g_pipe_seq.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name already exists; the pipe has one
  // instance and a 64 KiB inbound buffer.
  Handle rd(::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 64 * 1024, 0, nullptr));
  if (!rd) {
    status = base::Fail(base::Format("启动程序「%s」失败: %s", program, base::LastSystemError()));
    return;
  }
  Handle wr(::CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!wr || !nul) {
    status = base::Fail(base::Format("启动程序「%s」失败: %s", program, base::LastSystemError()));
    return;
  }

  std::wstring cmdline = base::Widen(CommandLine(program, args));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = wr.h;
  si.StartupInfo.hStdError = wr.h;
  HANDLE inherit[2] = {nul.h, wr.h};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  // The list limits inheritance to these two handles; if it can't be built, the process is created
  // without it.
  bool haveList = attrSize > 0 && ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                                              nullptr, nullptr);
  if (haveList) si.lpAttributeList = attrs;

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  PROCESS_INFORMATION pi{};
  BOOL created;
  DWORD createErr = 0;
  {
    std::lock_guard spawn(g_spawn_mu);
    ::SetHandleInformation(nul.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ::SetHandleInformation(wr.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // Inheritance must be on for the standard handles to reach the program, and both flags are
    // cleared again before the lock is released.
    created = ::CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                               haveList ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr, &si.StartupInfo, &pi);
    if (!created) createErr = ::GetLastError();
    ::SetHandleInformation(nul.h, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(wr.h, HANDLE_FLAG_INHERIT, 0);
  }
  if (haveList) ::DeleteProcThreadAttributeList(attrs);
  // Closing our copies leaves the program and what it started as the pipe's only writers, so reads
  // end with a broken pipe once they close it.
  wr.reset();
  nul.reset();
  if (!created) {
    status = base::Fail(base::Format("启动程序「%s」失败: %s", program, base::SystemErrorText(createErr)));
    return;
  }
  Handle process(pi.hProcess);
  ::CloseHandle(pi.hThread);
  if (job && !::AssignProcessToJobObject(job.h, process.h)) job.reset();
  {
    std::lock_guard lock(impl_->mu);
    impl_->process = process.h;
    impl_->job = job.h;
    // Kill came before the handles were published, so the program is ended now.
    if (impl_->killed) {
      if (job) ::TerminateJobObject(job.h, 1);
      ::TerminateProcess(process.h, 1);
    }
  }

  Handle readEv(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = readEv.h;
  // wr was opened before this call, so the pipe is normally already connected and the call fails
  // with ERROR_PIPE_CONNECTED; only a pending connect is waited for.
  if (!::ConnectNamedPipe(rd.h, &ov)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_IO_PENDING) {
      DWORD n;
      ::GetOverlappedResult(rd.h, &ov, &n, TRUE);
    }
  }

  using Clock = std::chrono::steady_clock;
  bool exited = false;
  Clock::time_point exitedAt;
  char buf[8192];
  for (;;) {
    ::ResetEvent(readEv.h);
    ov = OVERLAPPED{};
    ov.hEvent = readEv.h;
    DWORD got = 0;
    if (::ReadFile(rd.h, buf, sizeof buf, &got, &ov)) {
      output.append(buf, got);
      continue;
    }
    DWORD e = ::GetLastError();
    if (e != ERROR_IO_PENDING) break;  // broken pipe: end of output
    bool stopped = false, done = false;
    for (;;) {
      HANDLE waits[3] = {readEv.h, impl_->stop.h, process.h};
      DWORD limit = INFINITE;
      // The process handle stays signaled after exit, so it leaves the wait and the limit becomes
      // what is left of the drain time, counted from the exit. If the drain time were 500 ms and
      // 200 ms had passed, the limit would be 300 ms.
      if (exited) {
        auto left = std::chrono::milliseconds(kDrainAfterExitMs) -
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exitedAt);
        limit = left.count() > 0 ? (DWORD)left.count() : 0;
      }
      DWORD w = ::WaitForMultipleObjects(exited ? 2 : 3, waits, FALSE, limit);
      if (w == WAIT_OBJECT_0) break;
      if (w == WAIT_OBJECT_0 + 2) {
        exited = true;
        exitedAt = Clock::now();
        continue;
      }
      // Killed, or the program ended and something it started keeps the
      // pipe open.
      stopped = true;
      break;
    }
    // The pending read still refers to buf and ov, so it is cancelled and its completion awaited
    // before they go out of scope.
    if (stopped) {
      ::CancelIoEx(rd.h, &ov);
      ::GetOverlappedResult(rd.h, &ov, &got, TRUE);
      break;
    }
    // A failed read ends the output.
    if (!::GetOverlappedResult(rd.h, &ov, &got, FALSE)) {
      done = true;
    } else {
      output.append(buf, got);
    }
    if (done) break;
  }

  // After a kill the process ends at once; otherwise it already closed its
  // output, and the caller's time-out bounds the wait.
  HANDLE waits[2] = {process.h, impl_->stop.h};
  // If the stop event answered first, the program gets up to five seconds to end after the kill.
  if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) ::WaitForSingleObject(process.h, 5000);
  DWORD code = 0;
  ::GetExitCodeProcess(process.h, &code);
  {
    std::lock_guard lock(impl_->mu);
    // These are cleared before the Handle locals close the handles, so a later Kill never uses a
    // closed handle.
    impl_->process = nullptr;
    impl_->job = nullptr;
  }
  // A zero exit code leaves status as it was; after a kill the code is 1.
  if (code != 0) status = base::Fail(base::Format("exit status %d", (unsigned long)code));
}

}  // namespace winsys::detail
