/*
 * Runs a program with posix_spawn in its own process group, with standard input from /dev/null and
 * standard output and error in one pipe, and collects its output until the pipe ends, the run is
 * killed, or the drain time after exit has passed. Kill may come from another thread; the mutex
 * orders it against the spawn and the reaping, and a byte on the stop pipe wakes the read loop.
 * The program is reaped only after its output is read, so until then its pid and group id can't be
 * reused.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "winsys/child.h"

extern char** environ;

namespace winsys::detail {

struct Child::Impl {
  std::mutex mu;
  pid_t pid = 0;        // the program, leader of its own process group
  bool reaped = false;  // its pid (and group id) may be reused from here on
  bool killed = false;
  int stop[2] = {-1, -1};  // written by Kill to wake the reader
};

Child::Child() : impl_(std::make_unique<Impl>()) {
  if (::pipe2(impl_->stop, O_CLOEXEC | O_NONBLOCK) != 0) impl_->stop[0] = impl_->stop[1] = -1;
}

Child::~Child() {
  for (int fd : impl_->stop)
    if (fd >= 0) ::close(fd);
}

void Child::Kill() {
  std::lock_guard lock(impl_->mu);
  impl_->killed = true;
  // The whole group, so that what the program started dies with it.
  if (impl_->pid > 0 && !impl_->reaped) ::kill(-impl_->pid, SIGKILL);
  // The pipe is non-blocking, so this write never stalls Kill while it holds the lock.
  if (impl_->stop[1] >= 0) (void)!::write(impl_->stop[1], "x", 1);
}

namespace {

// Exit code 0 is success, any other code gives "exit status N", and a signal gives a message with
// its number.
base::Status exitStatus(int wstatus) {
  if (WIFEXITED(wstatus)) {
    if (WEXITSTATUS(wstatus) == 0) return base::Ok();
    return base::Fail(base::Format("exit status %d", WEXITSTATUS(wstatus)));
  }
  if (WIFSIGNALED(wstatus)) return base::Fail(base::Format("程序被信号 %d 终止", WTERMSIG(wstatus)));
  return base::Fail("程序异常结束");
}

base::Error spawnError(const std::string& program, int err) {
  if (err == ENOENT) return base::Error(base::Format("找不到程序「%s」", program));
  return base::Error(base::Format("启动程序「%s」失败: %s", program, ::strerror(err)));
}

}  // namespace

void Child::Run(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    status = base::Fail(spawnError(program, errno));
    return;
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // If /dev/null couldn't be opened, the program keeps this process's standard input.
  if (devnull >= 0) posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The program starts with no signal blocked and every signal at its default action, whatever
  // this process blocks or ignores. Group 0 makes it the leader of a new group whose id is its
  // pid.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int err;
  {
    std::lock_guard lock(impl_->mu);
    // A name with a slash is a path; a bare name is looked up along PATH.
    if (program.find('/') != std::string::npos)
      err = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    else
      err = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    if (err == 0) {
      impl_->pid = pid;
      // Kill ran before the pid was known and couldn't signal, so the signal is sent now.
      if (impl_->killed) ::kill(-pid, SIGKILL);
    }
  }
  // Our write end is closed below, so the read reaches end of output once the program and what it
  // started have closed theirs.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (devnull >= 0) ::close(devnull);
  if (err != 0) {
    ::close(out[0]);
    status = base::Fail(spawnError(program, err));
    return;
  }

  using Clock = std::chrono::steady_clock;
  bool exited = false;
  Clock::time_point exitedAt;
  char buf[8192];
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {impl_->stop[0], POLLIN, 0}};
    // The 50 ms timeout lets the loop check for exit while the pipe stays quiet.
    int n = ::poll(fds, impl_->stop[0] >= 0 ? 2 : 1, 50);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[1].revents & POLLIN)) break;  // killed
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(out[0], buf, sizeof buf);
      if (r > 0) {
        output.append(buf, r);
        continue;
      }
      if (r == 0 || errno != EINTR) break;  // end of output
    }
    if (!exited) {
      // Look without reaping, so the group id stays ours until Kill is done.
      siginfo_t info{};
      if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        exited = true;
        exitedAt = Clock::now();
      }
    } else if (Clock::now() - exitedAt > std::chrono::milliseconds(kDrainAfterExitMs)) {
      break;  // something the program started keeps the pipe open
    }
  }
  ::close(out[0]);

  siginfo_t info{};
  // Blocks until exit without reaping, outside the lock so Kill isn't held up meanwhile. The
  // reaping that follows runs under the lock, so Kill never signals a group id that has been
  // reused.
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int wstatus = 0;
  {
    std::lock_guard lock(impl_->mu);
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    impl_->reaped = true;
  }
  status = exitStatus(wstatus);
}

}  // namespace winsys::detail
