#pragma once
// TCP connections and listeners with bounded waits: a connect time-out, read
// and write deadlines, an interruption from another thread (Shutdown), and a
// close that sends a reset (Abort).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace net {

using Clock = std::chrono::steady_clock;

inline constexpr base::ErrorKind kTimeoutKind{"timeout"};
// Identity of errors from a deadline or time-out that passed.
inline constexpr base::ErrorId ErrTimeout = &kTimeoutKind;
inline constexpr base::ErrorKind kClosedKind{"closed"};
// Identity of errors from a connection that was shut down on our side.
inline constexpr base::ErrorId ErrClosed = &kClosedKind;

// A connected TCP socket. Read and Write may run on two threads at once;
// Shutdown and Abort may be called from any thread.
class Conn : public base::Reader, public base::Writer {
 public:
  explicit Conn(std::intptr_t handle);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to n bytes; 0 at the peer's orderly end.
  base::Result<size_t> Read(char* buf, size_t n) override;
  // Writes everything or fails.
  base::Status Write(std::string_view data) override;

  // An absolute point after which reads (writes) fail with ErrTimeout;
  // nullopt: no deadline.
  void SetReadDeadline(std::optional<Clock::time_point> t);
  void SetWriteDeadline(std::optional<Clock::time_point> t);
  void SetDeadline(std::optional<Clock::time_point> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  // Waits until a byte can be read (or the peer has closed) or d passes.
  base::Status WaitReadable(std::chrono::milliseconds d);

  // Ends both directions at once; reads and writes in flight on other
  // threads fail with ErrClosed. The socket itself stays until destruction.
  void Shutdown();
  // Sends our end of the data (FIN) while reads go on.
  void CloseWrite();
  // Closes the socket (an orderly end). After this the Conn is dead.
  void Close();
  // Closes with a reset (zero linger). After this the Conn is dead.
  void Abort();

  // The peer's IP (IPv4-mapped addresses as plain IPv4) and port.
  std::string RemoteIP() const { return remote_ip_; }
  int RemotePort() const { return remote_port_; }
  // "ip:port", with IPv6 addresses in brackets.
  std::string RemoteAddr() const;
  int LocalPort() const;

 private:
  base::Status wait(bool write);
  std::intptr_t h_;
  std::mutex close_mu_;  // Shutdown from other threads against Abort
  std::atomic<bool> down_{false};
  std::atomic<int64_t> rdeadline_{0};  // steady ticks; 0 = none
  std::atomic<int64_t> wdeadline_{0};
  std::string remote_ip_;
  int remote_port_ = 0;
};

// Connects to host (name or IP literal; an IPv6 literal without brackets) at
// port, trying each address until one answers, within timeout in all.
base::Result<std::unique_ptr<Conn>> Dial(const std::string& host, int port, std::chrono::milliseconds timeout);
// The same with an absolute deadline.
base::Result<std::unique_ptr<Conn>> DialUntil(const std::string& host, int port, Clock::time_point deadline);

class Listener {
 public:
  explicit Listener(std::intptr_t handle);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // The next connection; an error that Is(ErrClosed) after Close.
  base::Result<std::unique_ptr<Conn>> Accept();
  // Wakes Accept and refuses further connections.
  void Close();
  int Port() const;

 private:
  std::intptr_t h_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
};

// Listens on ip at port. ip "" means every IPv4 and IPv6 address of the
// machine (IPv4 alone where the system has no IPv6). port 0 picks a free port.
base::Result<std::unique_ptr<Listener>> Listen(const std::string& ip, int port);

// 16 bytes of an IP address (IPv4 as its IPv4-mapped IPv6 form); nullopt when
// text isn't an IP literal.
struct IP {
  unsigned char b[16];
  bool Is4() const;  // an IPv4 address or its mapped form
};
std::optional<IP> ParseIP(const std::string& text);

// Splits "host:port" or "[v6]:port"; the host without brackets.
bool SplitHostPort(const std::string& hostport, std::string& host, std::string& port);
// host:port with brackets around a host that holds a colon.
std::string JoinHostPort(const std::string& host, int port);

}  // namespace net
