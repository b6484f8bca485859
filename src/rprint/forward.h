#pragma once
// The forwarder of one remote printer: listens on 127.0.0.1 at the remote's
// local port, where the local print queue delivers each job as a raw stream,
// and carries every job, gzip-compressed, to the sharing host. When the host
// can't be reached or the transfer breaks, the local connection is reset so
// that the spooler keeps the job and sends it again later.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rprint/config.h"
#include "rprint/joblog.h"
#include "rprint/runtime.h"
#include "rprint/spool.h"

namespace net {
class Conn;
class Listener;
}  // namespace net

namespace rprint {

class Forwarder : public RemoteForwarder {
 public:
  explicit Forwarder(const ForwarderParams& p);
  ~Forwarder() override;

  base::Status Start() override;
  // Stops accepting jobs; jobs already accepted run on to their end.
  void Stop() override;

  // The host address that last accepted a connection.
  std::string LastGood();

 private:
  // What the job threads share with the forwarder; they may outlive it.
  struct State;
  std::shared_ptr<State> s_;
  std::thread accept_;
};

}  // namespace rprint
