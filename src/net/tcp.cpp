/*
 * Gives blocking-style TCP connections, dialing and listening on top of the non-blocking sock
 * layer. Conn turns each would-block result into a bounded wait: wait polls in slices of at most
 * 250 ms and, before each slice, rechecks the atomic down_ flag and the read or write deadline
 * (clock ticks, 0 for none), so a Shutdown, Close or deadline change from another thread takes
 * effect within one slice. Close, Shutdown, CloseWrite and Abort serialize on close_mu_ and set
 * down_, so blocked calls end with a closed error instead of a raw system error. DialUntil tries
 * each address under one shared deadline; Listen prefers a dual-stack IPv6 socket.
 */
#include "net/tcp.h"

#include <algorithm>
#include <cstring>

#include "net/sock.h"

namespace net {

namespace {

// Deadlines are stored as raw Clock tick counts so they fit an atomic integer; 0 is reserved for
// no deadline.
int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// A wait is done in slices, so that a Shutdown is noticed even where the
// system does not wake a waiting call for it.
constexpr int kSliceMs = 250;

// ErrClosed and ErrTimeout let callers tell a local close or an expired deadline apart from other
// system failures.
base::Error closedError() { return base::Error("连接已关闭", ErrClosed); }
base::Error timeoutError() { return base::Error("网络操作超时", ErrTimeout); }

}  // namespace

Conn::Conn(std::intptr_t handle) : h_(handle) {
  sock::Addr a;
  if (sock::PeerAddr(h_, a)) {
    remote_ip_ = sock::IPText(a);
    remote_port_ = sock::PortOf(a);
  }
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  std::lock_guard lock(close_mu_);
  // down_ is set before the handle closes, so a reader woken by the close reports the closed
  // error.
  down_ = true;
  sock::Close(h_);
  h_ = sock::kInvalid;
}

// nullopt clears the deadline (stored as 0); wait reads the value before each slice, so a change
// made during a wait applies within 250 ms.
void Conn::SetReadDeadline(std::optional<Clock::time_point> t) { rdeadline_ = t ? ticks(*t) : 0; }
void Conn::SetWriteDeadline(std::optional<Clock::time_point> t) { wdeadline_ = t ? ticks(*t) : 0; }

base::Status Conn::wait(bool write) {
  for (;;) {
    if (down_) return base::Fail(closedError());
    int64_t dl = write ? wdeadline_.load() : rdeadline_.load();
    int slice = kSliceMs;
    if (dl != 0) {
      // Example: a deadline 1300 ms away gives slices of 250 ms five times, then a last slice of
      // 50 ms, and then a timeout.
      int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                         Clock::duration(dl) - Clock::now().time_since_epoch())
                         .count();
      if (left <= 0) return base::Fail(timeoutError());
      slice = static_cast<int>(std::min<int64_t>(left, kSliceMs));
    }
    int r = sock::WaitReady(h_, write, slice);
    if (r > 0) return base::Ok();
    // A zero from WaitReady only means the slice ran out; the loop rechecks down_ and the
    // deadline.
    if (r < 0) return base::Fail(sock::ErrorText(sock::LastError()));
  }
}

// Narrows the read deadline to now plus d for one wait, keeping an existing deadline if that comes
// sooner, and then restores the old value so the caller's deadline is unchanged.
base::Status Conn::WaitReadable(std::chrono::milliseconds d) {
  auto old = rdeadline_.load();
  int64_t dl = ticks(Clock::now() + d);
  if (old != 0 && old < dl) dl = old;
  rdeadline_ = dl;
  auto st = wait(false);
  rdeadline_ = old;
  return st;
}

base::Result<size_t> Conn::Read(char* buf, size_t n) {
  // A zero-length read returns at once; otherwise a 0 from Recv would look like the end of the
  // stream.
  if (n == 0) return size_t{0};
  for (;;) {
    if (down_) return base::Fail(closedError());
    long r = sock::Recv(h_, buf, n);
    if (r >= 0) {
      // A 0 after a local Shutdown is reported as closed, not as the peer's orderly end of the
      // stream.
      if (r == 0 && down_) return base::Fail(closedError());
      return static_cast<size_t>(r);
    }
    int err = sock::LastError();
    if (!sock::WouldBlock(err)) {
      // A failure caused by a local close or shutdown is reported as closed, not with the system's
      // error text.
      if (down_) return base::Fail(closedError());
      return base::Fail(sock::ErrorText(err));
    }
    TRY(wait(false));
  }
}

base::Status Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (down_) return base::Fail(closedError());
    long r = sock::Send(h_, data.data(), data.size());
    // Send may take only part of the data; the rest goes on the next pass. A result of 0 falls
    // through to a wait for writability.
    if (r > 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    int err = sock::LastError();
    if (r < 0 && !sock::WouldBlock(err)) {
      if (down_) return base::Fail(closedError());
      return base::Fail(sock::ErrorText(err));
    }
    TRY(wait(true));
  }
  return base::Ok();
}

void Conn::Shutdown() {
  std::lock_guard lock(close_mu_);
  // exchange lets the shutdown happen once. The handle stays open until Close frees it, so a
  // thread blocked in wait still holds a valid handle and wakes on the shut-down socket or at its
  // next slice.
  if (down_.exchange(true) || h_ == sock::kInvalid) return;
  sock::ShutdownBoth(h_);
}

void Conn::CloseWrite() {
  std::lock_guard lock(close_mu_);
  // Half-close: the peer sees the end of the stream while reading continues here.
  if (!down_ && h_ != sock::kInvalid) sock::ShutdownWrite(h_);
}

void Conn::Abort() {
  std::lock_guard lock(close_mu_);
  if (h_ == sock::kInvalid) return;
  down_ = true;
  // Linger zero makes the close send a reset, so the peer sees the connection broken off rather
  // than an orderly end.
  sock::SetLingerZero(h_);
  sock::Close(h_);
  h_ = sock::kInvalid;
}

std::string Conn::RemoteAddr() const { return JoinHostPort(remote_ip_, remote_port_); }

int Conn::LocalPort() const {
  sock::Addr a;
  // Returns 0 when the local address can't be read, for example after Close.
  return sock::LocalAddr(h_, a) ? sock::PortOf(a) : 0;
}

// ---- dialing -------------------------------------------------------------

static base::Result<std::unique_ptr<Conn>> dialOne(const sock::Addr& a, Clock::time_point deadline) {
  sock::Handle h = TRY(sock::Open(a.family()));
  // A non-blocking connect normally reports in progress; completion shows as writability, and
  // ConnectResult then gives the real outcome.
  if (sock::Connect(h, a.sa(), a.len) != 0) {
    int err = sock::LastError();
    if (!sock::InProgress(err)) {
      sock::Close(h);
      return base::Fail(sock::ErrorText(err));
    }
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        sock::Close(h);
        return base::Fail(base::Error("连接超时", ErrTimeout));
      }
      // Waits in slices of at most 1 s and checks the deadline before each slice.
      int r = sock::WaitReady(h, true, static_cast<int>(std::min<int64_t>(left, 1000)));
      if (r < 0) {
        int e = sock::LastError();
        sock::Close(h);
        return base::Fail(sock::ErrorText(e));
      }
      if (r > 0) break;
    }
    if (int e = sock::ConnectResult(h); e != 0) {
      sock::Close(h);
      return base::Fail(sock::ErrorText(e));
    }
  }
  // Nagle's delay is turned off for dialed and accepted connections alike.
  sock::SetNoDelay(h);
  return std::make_unique<Conn>(h);
}

base::Result<std::unique_ptr<Conn>> DialUntil(const std::string& host, int port, Clock::time_point deadline) {
  TRY(sock::Init());
  std::vector<sock::Addr> addrs;
  // An IP literal is used without the resolver. An empty host is not taken as a literal, because
  // FromIP would turn it into the any address, so it goes to Resolve.
  if (auto lit = sock::FromIP(host, port); lit && !host.empty()) {
    addrs.push_back(*lit);
  } else {
    addrs = TRY(sock::Resolve(host, port));
  }
  base::Error last;
  for (const auto& a : addrs) {
    auto c = dialOne(a, deadline);
    if (c) return c;
    last = c.error();
    // All addresses share one deadline, and once it has passed the remaining ones are not tried;
    // the last error is wrapped into the final message.
    if (Clock::now() >= deadline) break;
  }
  return base::Fail(base::Errorf("连接 %s 失败: %w", JoinHostPort(host, port), last));
}

base::Result<std::unique_ptr<Conn>> Dial(const std::string& host, int port, std::chrono::milliseconds timeout) {
  return DialUntil(host, port, Clock::now() + timeout);
}

// ---- listening -------------------------------------------------------------

Listener::Listener(std::intptr_t handle) : h_(handle) {}
Listener::~Listener() { sock::Close(h_); }

// Polls in 250 ms slices so a Close from another thread is noticed; a failed accept just leads to
// another wait, and the listener stays usable.
base::Result<std::unique_ptr<Conn>> Listener::Accept() {
  for (;;) {
    if (closed_) return base::Fail(base::Error("监听已关闭", ErrClosed));
    sock::Handle c = sock::Accept(h_);
    if (c != sock::kInvalid) {
      sock::SetNoDelay(c);
      return std::make_unique<Conn>(c);
    }
    int err = sock::LastError();
    if (!sock::WouldBlock(err) && !closed_) {
      // Failures that concern one connection only (the peer gave up, too
      // many open files for a moment): the listener itself stays usable.
      (void)err;
    }
    if (sock::WaitReady(h_, false, kSliceMs) < 0 && closed_) {
      return base::Fail(base::Error("监听已关闭", ErrClosed));
    }
  }
}

void Listener::Close() {
  // Only shuts the socket down and sets closed_; the handle is freed in the destructor, so an
  // Accept on another thread still holds a valid handle.
  if (closed_.exchange(true)) return;
  sock::ShutdownBoth(h_);
}

int Listener::Port() const {
  sock::Addr a;
  return sock::LocalAddr(h_, a) ? sock::PortOf(a) : 0;
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& ip, int port) {
  TRY(sock::Init());
  // An empty ip means every address: first a dual-stack IPv6 socket that also takes IPv4 peers,
  // then the IPv4 any address only if that fails.
  if (ip.empty()) {
    sock::Addr any6 = TRY(sock::FromIP("", port));
    auto h = sock::Listen(any6.sa(), any6.len, true);
    if (h) return std::make_unique<Listener>(*h);
    // A machine without IPv6: every IPv4 address.
    sock::Addr any4 = TRY(sock::FromIP("", port, true));
    auto h4 = sock::Listen(any4.sa(), any4.len, false);
    if (!h4) return base::Fail(h4.error());
    return std::make_unique<Listener>(*h4);
  }
  sock::Addr a = TRY(sock::FromIP(ip, port));
  sock::Handle h = TRY(sock::Listen(a.sa(), a.len, false));
  return std::make_unique<Listener>(h);
}

// ---- addresses -----------------------------------------------------------

bool IP::Is4() const {
  // IPv4 addresses are kept in the 16-byte form with the ::ffff: prefix, so the first 12 bytes
  // decide.
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kMapped, 12) == 0;
}

std::optional<IP> ParseIP(const std::string& text) {
  IP ip;
  if (text.empty() || text.find('%') != std::string::npos) {
    // A zone ("fe80::1%eth0") belongs to the address; parse without it.
    auto pct = text.find('%');
    // Empty text, and text that starts with '%', give nullopt.
    if (pct == std::string::npos || pct == 0) return std::nullopt;
    if (!sock::ParseIP(text.substr(0, pct), ip.b)) return std::nullopt;
    return ip;
  }
  if (!sock::ParseIP(text, ip.b)) return std::nullopt;
  return ip;
}

bool SplitHostPort(const std::string& hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    // The bracketed form needs "]:" right after the host; example: [::1]:80 gives host ::1 and
    // port 80. The port may be empty.
    if (end == std::string::npos || end + 1 >= hp.size() || hp[end + 1] != ':') return false;
    host = hp.substr(1, end - 1);
    port = hp.substr(end + 2);
    return true;
  }
  auto colon = hp.rfind(':');
  // Without brackets exactly one colon is allowed, so a bare IPv6 address such as ::1 is rejected;
  // example: a:80 gives a and 80.
  if (colon == std::string::npos || hp.find(':') != colon) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return true;
}

std::string JoinHostPort(const std::string& host, int port) {
  // A host with a colon is an IPv6 literal and gets brackets: ::1 with port 80 gives [::1]:80.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace net
