#pragma once
// The few socket calls that differ between the platforms. Internal to net:
// everything above it is written once. Sockets are always non-blocking; waits
// go through WaitReady so that every one of them has a bound.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

struct sockaddr;

namespace net::sock {

// A socket address of either family, as the system lays it out.
struct Addr {
  alignas(8) unsigned char data[128] = {};
  int len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(data); }
  int family() const;
};

using Handle = std::intptr_t;
inline constexpr Handle kInvalid = -1;

// Loads the socket library once (Windows); a no-op elsewhere.
base::Status Init();

// A fresh non-blocking stream socket of the address family.
base::Result<Handle> Open(int family);
void Close(Handle h);
// Closing after this sends a reset instead of an orderly end.
void SetLingerZero(Handle h);
void ShutdownBoth(Handle h);
void ShutdownWrite(Handle h);
void SetNoDelay(Handle h);

// The last socket error's code, and whether it means "try again later".
int LastError();
bool WouldBlock(int code);
bool InProgress(int code);
std::string ErrorText(int code);

// Waits until h can be read (or accepted) or written: 1 ready, 0 time up,
// -1 failure. timeout_ms < 0 waits without bound.
int WaitReady(Handle h, bool write, int timeout_ms);

// Non-blocking calls; -1 on failure (see LastError).
long Recv(Handle h, char* buf, size_t n);
long Send(Handle h, const char* buf, size_t n);
int Connect(Handle h, const sockaddr* addr, int len);
// The pending error of a connect that has finished.
int ConnectResult(Handle h);
Handle Accept(Handle h);
// A listener on addr; dual stack when family is IPv6.
base::Result<Handle> Listen(const sockaddr* addr, int len, bool dual_stack);

// Numeric addresses of host (a name or an IP literal) at port; no more than
// the system's resolver answers.
base::Result<std::vector<Addr>> Resolve(const std::string& host, int port);
// The address for an IP literal ("" = any IPv6 address), or an error.
base::Result<Addr> FromIP(const std::string& ip, int port, bool any_v4 = false);
// The IP as text (IPv4-mapped IPv6 addresses as plain IPv4) and the port.
std::string IPText(const Addr& a);
int PortOf(const Addr& a);
// 16 bytes of an IPv6 address or IPv4-mapped form of an IPv4 literal.
bool ParseIP(const std::string& text, unsigned char out[16]);
bool PeerAddr(Handle h, Addr& out);
bool LocalAddr(Handle h, Addr& out);

}  // namespace net::sock
