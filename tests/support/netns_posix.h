#pragma once
// Throw-away network namespaces for tests (Linux, as root, with iproute2's
// ip): namespaces, veth pairs and bridges with addresses, and ways to run code
// or programs inside a namespace. Everything a NetLab makes is removed when it
// goes out of scope, also when the test failed; leftovers of a test process
// that was killed are swept by the next NetLab.
//
// Only addresses of 10.250.0.0/16 and 203.0.113.0/24 are accepted, so that a
// test never routes to a real network. The root namespace is touched only by
// a veth whose root end a test asks for explicitly; that link and its address
// go with the NetLab.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace testsupport {

// Why this machine can't run namespace tests (not root, no ip tool, no
// namespaces); "" when it can. Checked once per process.
const std::string& NetnsUnavailable();

#define SKIP_WITHOUT_NETNS()                                                              \
  do {                                                                                    \
    if (const std::string& why_ = ::testsupport::NetnsUnavailable(); !why_.empty())       \
      GTEST_SKIP() << "network namespace tests skipped: " << why_;                        \
  } while (0)

// The ip tool's path ("" when missing).
const std::string& IpTool();

// Whether cidr ("a.b.c.d/n") lies inside the ranges tests may use.
bool TestNetworkAddr(const std::string& cidr);

class NetNS {
 public:
  explicit NetNS(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // Runs fn on a new thread that has entered the namespace, and waits for it.
  // Sockets made on that thread, and threads it starts, belong to the
  // namespace. fn does not run at all when the namespace can't be entered.
  base::Status Run(const std::function<void()>& fn) const;

  // argv prefixed so that it runs inside the namespace (ip netns exec).
  std::vector<std::string> Command(const std::vector<std::string>& argv) const;

  // ip -n <name> args; the output, or an error with it.
  base::Result<std::string> Ip(const std::vector<std::string>& args) const;

 private:
  std::string name_;
};

class NetLab {
 public:
  NetLab();
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // A new namespace with its loopback up.
  base::Result<NetNS*> AddNS();

  // A veth pair from a to b, each end with an address (may be empty) and up.
  // a == nullptr puts that end into the root namespace. Names may be empty
  // (then made up); the root end's name is always made up and unique.
  struct Link {
    std::string a, b;
  };
  base::Result<Link> Veth(NetNS* a, const std::string& addr_a, NetNS* b, const std::string& addr_b,
                          const std::string& name_a = "", const std::string& name_b = "");

  // A bridge inside ns carrying addr (may be empty), up.
  base::Status Bridge(NetNS& ns, const std::string& name, const std::string& addr);
  // Joins other to the bridge of bridge_ns by a veth pair; the far end, named
  // far_name, carries addr.
  base::Status Attach(NetNS& bridge_ns, const std::string& bridge, NetNS& other, const std::string& far_name,
                      const std::string& addr);

  // A number from 0 to 63 that differs between test processes, for picking
  // root-namespace addresses that a parallel test does not use.
  int Slot() const;

 private:
  std::string nextName(bool root_link);
  std::vector<std::unique_ptr<NetNS>> ns_;
  std::vector<std::string> root_links_;
  int n_ = 0;
};

}  // namespace testsupport
