/*
 * Implements the same socket layer on Windows over Winsock. Winsock is started once per process by
 * Init, which Open and Listen call first. The socket call takes no flags here, so each socket is
 * made non-blocking with ioctlsocket and non-inheritable right after it is created or accepted.
 * Error codes come from WSAGetLastError and become text through base::SystemErrorText. WaitReady
 * uses select with an exception set so that a failed connect also ends a wait.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>

#include "base/fileio.h"
#include "net/sock.h"

#include <cstring>

namespace net::sock {
// Declared ahead so that resolveErrorText below can call it before its definition.
std::string ErrorText(int code);
}
namespace {
using socklen_t_ = int;
using native_t = SOCKET;
std::string resolveErrorText(int rc) { return net::sock::ErrorText(rc); }
}  // namespace

#include "net/sock_common.inc"

namespace net::sock {

base::Status Init() {
  static std::once_flag once;
  static int result = 0;
  // call_once runs WSAStartup for version 2.2 a single time even when threads race; the result is
  // kept, so every later call reports the same failure.
  std::call_once(once, [] {
    WSADATA d;
    result = WSAStartup(MAKEWORD(2, 2), &d);
  });
  if (result != 0) return base::Fail(ErrorText(result));
  return base::Ok();
}

// Clearing HANDLE_FLAG_INHERIT keeps child processes from inheriting the socket, like SOCK_CLOEXEC
// on POSIX.
static void makeNonBlocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

base::Result<Handle> Open(int family) {
  TRY(Init());
  SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return base::Fail(ErrorText(WSAGetLastError()));
  makeNonBlocking(s);
  return static_cast<Handle>(s);
}

void Close(Handle h) {
  if (h != kInvalid) ::closesocket(static_cast<SOCKET>(h));
}

void SetLingerZero(Handle h) {
  linger l{1, 0};
  ::setsockopt(static_cast<SOCKET>(h), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

void ShutdownBoth(Handle h) { ::shutdown(static_cast<SOCKET>(h), SD_BOTH); }
void ShutdownWrite(Handle h) { ::shutdown(static_cast<SOCKET>(h), SD_SEND); }

void SetNoDelay(Handle h) {
  BOOL one = TRUE;
  ::setsockopt(static_cast<SOCKET>(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

int LastError() { return WSAGetLastError(); }
// WSAEINTR is treated as try-again, the same as WSAEWOULDBLOCK.
bool WouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAEINTR; }
// A non-blocking connect on Winsock reports WSAEWOULDBLOCK while the connection is still being set
// up, so that code counts as in progress here.
bool InProgress(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }
std::string ErrorText(int code) { return base::SystemErrorText(static_cast<unsigned long>(code)); }

int WaitReady(Handle h, bool write, int timeout_ms) {
  // select, not WSAPoll: WSAPoll misses failed connects on older systems.
  SOCKET s = static_cast<SOCKET>(h);
  fd_set set, errs;
  FD_ZERO(&set);
  FD_ZERO(&errs);
  FD_SET(s, &set);
  FD_SET(s, &errs);
  // Example: 1250 ms gives 1 s and 250000 microseconds. For a negative timeout this value goes
  // unused, because a null timeval is passed below and select waits without bound.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // Winsock ignores the first select argument. The socket is also put in the exception set, where
  // Winsock reports a failed non-blocking connect, so such a failure wakes the wait as ready and
  // ConnectResult then returns the error.
  int r = ::select(0, write ? nullptr : &set, write ? &set : nullptr, &errs, timeout_ms < 0 ? nullptr : &tv);
  if (r == SOCKET_ERROR) return -1;
  return r > 0 ? 1 : 0;
}

long Recv(Handle h, char* buf, size_t n) {
  // recv takes an int length, so sizes above 0x40000000 are clamped; the caller gets a short
  // count, which Read and Write handle like any partial transfer.
  int len = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
  int r = ::recv(static_cast<SOCKET>(h), buf, len, 0);
  return r == SOCKET_ERROR ? -1 : r;
}

long Send(Handle h, const char* buf, size_t n) {
  int len = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
  // No flags: Winsock raises no signal when the peer has closed, so nothing like MSG_NOSIGNAL is
  // needed.
  int r = ::send(static_cast<SOCKET>(h), buf, len, 0);
  return r == SOCKET_ERROR ? -1 : r;
}

int Connect(Handle h, const sockaddr* addr, int len) { return ::connect(static_cast<SOCKET>(h), addr, len); }

int ConnectResult(Handle h) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(static_cast<SOCKET>(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return WSAGetLastError();
  return err;
}

Handle Accept(Handle h) {
  SOCKET s = ::accept(static_cast<SOCKET>(h), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kInvalid;
  makeNonBlocking(s);
  return static_cast<Handle>(s);
}

base::Result<Handle> Listen(const sockaddr* addr, int len, bool dual_stack) {
  TRY(Init());
  SOCKET s = ::socket(addr->sa_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return base::Fail(ErrorText(WSAGetLastError()));
  // Exclusive use: Windows would otherwise let a second program bind the same port.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (addr->sa_family == AF_INET6) {
    DWORD v6only = dual_stack ? 0 : 1;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
  }
  // SOMAXCONN lets the system choose the backlog length.
  if (::bind(s, addr, len) != 0 || ::listen(s, SOMAXCONN) != 0) {
    int err = WSAGetLastError();
    ::closesocket(s);
    return base::Fail(ErrorText(err));
  }
  // Non-blocking, so Accept returns at once when no connection is waiting and Listener::Accept can
  // wait through WaitReady instead.
  makeNonBlocking(s);
  return static_cast<Handle>(s);
}

}  // namespace net::sock
