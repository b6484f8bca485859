/*
 * Implements the platform socket layer for POSIX systems as thin wrappers over the BSD socket
 * calls. Every socket it creates, whether opened, accepted or listening, gets non-blocking and
 * close-on-exec through the type flags at creation, so no separate fcntl step is needed. Errors
 * come from errno, which LastError returns, and WouldBlock and InProgress treat an interrupted
 * call like a pending one, so callers wait and retry. Waits use poll on a single descriptor.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/sock.h"

namespace {
using socklen_t_ = socklen_t;
using native_t = int;
const char* resolveErrorText(int rc) { return gai_strerror(rc); }
}  // namespace

#include "net/sock_common.inc"

namespace net::sock {

// No library needs loading here; it returns success so callers can call Init on every platform
// without a check.
base::Status Init() { return base::Ok(); }

base::Result<Handle> Open(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(ErrorText(errno));
  return fd;
}

void Close(Handle h) {
  if (h != kInvalid) ::close(static_cast<int>(h));
}

void SetLingerZero(Handle h) {
  linger l{1, 0};
  ::setsockopt(static_cast<int>(h), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void ShutdownBoth(Handle h) { ::shutdown(static_cast<int>(h), SHUT_RDWR); }
void ShutdownWrite(Handle h) { ::shutdown(static_cast<int>(h), SHUT_WR); }

void SetNoDelay(Handle h) {
  int one = 1;
  ::setsockopt(static_cast<int>(h), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int LastError() { return errno; }
// EINTR counts as try-again: the caller waits with WaitReady and repeats the call instead of
// failing because a signal arrived.
bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }
bool InProgress(int code) { return code == EINPROGRESS || code == EINTR; }
std::string ErrorText(int code) { return std::strerror(code); }

int WaitReady(Handle h, bool write, int timeout_ms) {
  pollfd p{static_cast<int>(h), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int r = ::poll(&p, 1, timeout_ms);
  // An interrupted poll reports time up (0), not failure, so a caller looping toward a deadline
  // simply waits again.
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r > 0 ? 1 : 0;
}

long Recv(Handle h, char* buf, size_t n) { return ::recv(static_cast<int>(h), buf, n, 0); }
// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
// ends the process by default.
long Send(Handle h, const char* buf, size_t n) { return ::send(static_cast<int>(h), buf, n, MSG_NOSIGNAL); }

int Connect(Handle h, const sockaddr* addr, int len) {
  return ::connect(static_cast<int>(h), addr, static_cast<socklen_t>(len));
}

int ConnectResult(Handle h) {
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR holds the outcome of the non-blocking connect: 0 on success, otherwise the errno it
  // failed with.
  if (::getsockopt(static_cast<int>(h), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

Handle Accept(Handle h) {
  int fd = ::accept4(static_cast<int>(h), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  return fd < 0 ? kInvalid : fd;
}

base::Result<Handle> Listen(const sockaddr* addr, int len, bool dual_stack) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(ErrorText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr->sa_family == AF_INET6) {
    int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  // errno is saved before close, because close may change it.
  if (::bind(fd, addr, static_cast<socklen_t>(len)) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(ErrorText(err));
  }
  return fd;
}

}  // namespace net::sock
