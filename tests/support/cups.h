#pragma once
// A private CUPS scheduler for tests: its own folder, a Unix socket instead of
// a TCP port, queues made with lpadmin, and sink listeners that collect what a
// socket:// queue prints. Clients find it through CUPS_SERVER.
//
// Under Wine the same fixture runs the Linux cupsd and CUPS tools as child
// processes. Wine's winspool reads CUPS_SERVER from the environment the
// process was started with, so a Windows test that prints through winspool
// runs itself again with the scheduler's address (RerunWithCups).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace testsupport {

// Listens on 127.0.0.1 (a free port) and keeps what each connection sent.
class SinkListener {
 public:
  struct Conn {
    std::string data;  // empty when the listener keeps no bytes
    uint64_t bytes = 0;
    uint32_t crc = 0;  // CRC-32 of all bytes
  };
  // keepBytes false: only size and CRC, for jobs too large to hold.
  explicit SinkListener(bool keepBytes = true);
  ~SinkListener();
  SinkListener(const SinkListener&) = delete;
  SinkListener& operator=(const SinkListener&) = delete;
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // The connections that have ended, in order.
  std::vector<Conn> Received() const;
  // Waits until n connections have ended.
  bool WaitConnections(size_t n, std::chrono::milliseconds timeout) const;
  // Every connection accepted so far, ended or not.
  size_t Accepted() const;

 private:
  void acceptLoop();
  bool keep_;
  intptr_t fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Conn> done_;
  size_t accepted_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct CupsJob {
  int id = 0;
  std::string user;
};

class CupsServer {
 public:
  CupsServer() = default;
  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  // Starts the scheduler and points CUPS_SERVER at it (set it before threads
  // that use libcups start: each thread reads it once).
  base::Status Start();
  void Stop();
  const std::string& Socket() const { return socket_; }
  const std::string& Dir() const { return dir_; }

  // lpadmin -p name -E -v device -m raw, plus extra arguments (-D, -L, -o ...).
  base::Status AddQueue(const std::string& name, const std::string& device,
                        const std::vector<std::string>& extra = {});
  // A queue that accepts jobs and writes them nowhere.
  base::Status AddPlainQueue(const std::string& name, const std::vector<std::string>& extra = {});
  // A socket:// queue printing into a fresh listener of the test.
  base::Result<std::unique_ptr<SinkListener>> AddSinkQueue(const std::string& name,
                                                           const std::vector<std::string>& extra = {},
                                                           bool keepBytes = true);
  // Runs a CUPS tool (lpadmin, lpstat, lp, cupsenable ...) against this
  // scheduler: its exit code, its output in *out.
  int Tool(const std::vector<std::string>& args, std::string* out = nullptr) const;
  // Jobs of a queue: those not completed yet, or all of them.
  std::vector<CupsJob> Jobs(const std::string& queue, bool activeOnly) const;

 private:
  std::string dir_;     // as the scheduler sees it (a Unix path)
  std::string socket_;  // Unix path
  intptr_t pid_ = 0;
  bool ownDir_ = false;
};

#ifndef _WIN32
// Makes dir/bin a copy of the system's CUPS program folder (links to its
// parts) that also holds the system's own back end, so that a private
// scheduler can run queues with vlrp:// devices. The "ServerBin ..." line
// for cups-files.conf; empty when it could not be made.
std::string CupsServerBin(const std::string& dir);
#endif

#ifdef _WIN32
// True when this process was started with a private scheduler's address.
bool HasCupsEnv();
// Runs this test binary again for the current test, with CUPS_SERVER set for
// a scheduler that the child starts; the child's exit code (-1 when it could
// not be run or did not end within the time limit).
int RerunWithCups();
#endif

}  // namespace testsupport
