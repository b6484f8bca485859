/*
 * A CUPS back end that hands each print job to the local forwarder and tries again until the
 * forwarder confirms delivery. RunCupsBackend takes the forwarder's port from DEVICE_URI through
 * parseDevice and gets a descriptor for the job: either the named file, or standard input copied
 * by spoolStdin. It then calls sendOnce in a loop. Each attempt rewinds that descriptor, connects
 * through connectLocal, streams the job and reads the verdict from how the connection ends.
 * Between attempts it sleeps, and after a week of failures it gives up.
 */
#include "rprint/cupsbackend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace rprint {
namespace {

// CUPS's back-end exit codes.
constexpr int kBackendOK = 0;
constexpr int kBackendFailed = 1;
// Code 6 asks CUPS to retry the job later. It is returned only after kGiveUp has passed.
constexpr int kBackendRetry = 6;

constexpr int kConnectTimeoutMs = 10'000;
// The forwarder answers once the host has printed: a very large job can take
// long, but a reply never takes this long.
constexpr int kReplyTimeoutMs = 6 * 3600 * 1000;
// The waits between attempts double from 5 s up to a cap of 60 s: 5, 10, 20, 40, 60, 60 and so on.
constexpr auto kFirstRetry = std::chrono::seconds(5);
constexpr auto kMaxRetry = std::chrono::seconds(60);
// The same patience as CUPS's own socket back end.
constexpr auto kGiveUp = std::chrono::hours(24 * 7);

void say(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(2, l.data(), l.size());
}

// vlrp://127.0.0.1:P (or localhost): the port, or 0. Only this machine's
// forwarder is ever contacted.
int parseDevice(const std::string& uri) {
  std::string prefix = std::string(kCupsBackendScheme) + "://";
  if (uri.compare(0, prefix.size(), prefix) != 0) return 0;
  std::string rest = uri.substr(prefix.size());
  size_t end = rest.find_first_of("/?#");
  if (end != std::string::npos) rest.resize(end);
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return 0;
  std::string host = rest.substr(0, colon), port = rest.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") return 0;
  // The port may have at most five digits and nothing else, so atoi cannot overflow. A port of 0,
  // or one above 65535, still gives 0.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return 0;
  int p = std::atoi(port.c_str());
  return p > 0 && p < 65536 ? p : 0;
}

int connectLocal(int port) {
  // The socket is non-blocking so that poll can bound the connect by kConnectTimeoutMs. The flag
  // is cleared afterwards, so the sends and reads in sendOnce block.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A connect still in progress counts as made only if the socket became writable in time and
    // SO_ERROR holds no error.
    if (::poll(&p, 1, kConnectTimeoutMs) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err) {
      ::close(fd);
      return -1;
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

enum class Outcome { kDelivered, kRefused };

// One attempt: the whole job, then the forwarder's verdict: an orderly end
// means delivered, a reset (or anything else) means keep it.
Outcome sendOnce(int port, int data_fd) {
  int fd = connectLocal(port);
  if (fd < 0) return Outcome::kRefused;
  // The job descriptor is shared by all attempts, so each attempt rewinds it and sends the job
  // from its first byte.
  if (::lseek(data_fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return Outcome::kRefused;
  }
  static char buf[256 * 1024];
  for (;;) {
    ssize_t n = ::read(data_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Outcome::kRefused;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::close(fd);
        return Outcome::kRefused;
      }
      off += w;
    }
  }
  ::shutdown(fd, SHUT_WR);
  // Shutting down the writing side marks the end of the job. A recv of 0 then means the forwarder
  // closed in order, so the job was delivered. A reset, a timeout or an error means refused. Any
  // bytes the forwarder sends are read and ignored.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kReplyTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r != 1) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      ::close(fd);
      return Outcome::kDelivered;
    }
    if (n < 0) break;  // reset
  }
  ::close(fd);
  return Outcome::kRefused;
}

// A job on standard input is kept in an unnamed temporary file, so that it
// can be sent again.
int spoolStdin() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  // O_TMPFILE makes a file with no name. Where that fails, mkostemp's file is unlinked at once.
  // Either way the copy disappears when the descriptor is closed.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string path = dir + "/vlrp-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) return -1;
  static char buf[256 * 1024];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ::close(fd), -1;
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return ::close(fd), -1;
      off += w;
    }
  }
  return fd;
}

}  // namespace

int RunCupsBackend(const std::vector<std::string>& args) {
  // A single argument means CUPS is listing devices. Six arguments mean the job comes on standard
  // input; with seven, the last argument names the job's file.
  if (args.size() == 1) return kBackendOK;  // device discovery: nothing to announce
  if (args.size() < 6 || args.size() > 7) {
    say("Usage: vlrp job-id user title copies options [file]");
    return kBackendFailed;
  }
  const char* uri = std::getenv("DEVICE_URI");
  int port = parseDevice(uri ? uri : "");
  if (port == 0) {
    say("ERROR: 设备地址不对，应为 vlrp://127.0.0.1:端口");
    return kBackendFailed;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int data_fd = args.size() == 7 ? ::open(args[6].c_str(), O_RDONLY | O_CLOEXEC) : spoolStdin();
  if (data_fd < 0) {
    say("ERROR: 读不到打印作业");
    return kBackendFailed;
  }
  auto start = std::chrono::steady_clock::now();
  auto wait = kFirstRetry;
  for (;;) {
    say("INFO: 正在交给远程打印转发");
    if (sendOnce(port, data_fd) == Outcome::kDelivered) {
      say("INFO: 已交给共享端");
      ::close(data_fd);
      return kBackendOK;
    }
    // After a week of failed attempts the back end stops and leaves the job to CUPS with the retry
    // code.
    if (std::chrono::steady_clock::now() - start > kGiveUp) {
      say("ERROR: 长时间连不上共享端");
      ::close(data_fd);
      return kBackendRetry;
    }
    say("INFO: 共享端暂时不可用，作业留在队列里，稍后重试");
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::duration_cast<std::chrono::seconds>(kMaxRetry));
  }
}

}  // namespace rprint
