/*
 * Builds throw-away network namespaces, veth pairs and bridges for tests by running the ip tool,
 * and runs code inside a namespace on a thread that has joined it. Namespace names and root-side
 * link names carry the creating process's pid, so a new NetLab can sweep those of dead processes
 * before making anything. NetLab owns the NetNS objects it creates and remembers root-namespace
 * link names, and its destructor deletes both. Addresses pass TestNetworkAddr before any ip call
 * uses them, and NetnsUnavailable probes once whether the whole setup works here.
 */
#include "support/netns_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "base/format.h"
#include "winsys/netif.h"
#include "winsys/winsys.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr auto kIpTimeout = 10s;
constexpr const char* kNSPrefix = "pdt-";   // pdt-<pid>-<n>
// With up to seven pid digits, "pdr<pid>x<n>" stays inside the 15-character limit of Linux
// interface names.
constexpr const char* kRootPrefix = "pdr";  // pdr<pid>x<n>, root-namespace veth ends

}  // namespace

// Looked up once per process; the first executable path among the usual locations wins.
const std::string& IpTool() {
  static const std::string path = [] {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (::access(p, X_OK) == 0) return std::string(p);
    return std::string();
  }();
  return path;
}

namespace {

// The error carries the whole command and ip's output, so a failing test shows what ip said.
base::Result<std::string> runIp(const std::vector<std::string>& args) {
  winsys::CmdResult r = winsys::RunHidden(kIpTimeout, IpTool(), args);
  if (!r.ok()) {
    std::string cmd = "ip";
    for (const auto& a : args) cmd += " " + a;
    return base::Fail(cmd + ": " + r.error().Message() + ": " + r.Output);
  }
  return r.Output;
}

// A kill(pid, 0) failing with anything but ESRCH, such as EPERM, still means the process exists,
// so a sweep only removes objects of processes that are surely gone.
bool pidAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH); }

// The pid in a name "<prefix><pid><sep>...", or -1.
long pidOf(const std::string& name, const std::string& prefix, char sep) {
  // "pdt-123-4" with prefix "pdt-" and '-' gives 123; an empty or non-digit pid part gives -1.
  if (name.compare(0, prefix.size(), prefix) != 0) return -1;
  size_t end = name.find(sep, prefix.size());
  if (end == std::string::npos || end == prefix.size()) return -1;
  long pid = 0;
  for (size_t i = prefix.size(); i < end; i++) {
    if (name[i] < '0' || name[i] > '9') return -1;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

// Removes namespaces and root links left by test processes that are gone.
void sweepLeftovers() {
  if (auto list = runIp({"netns", "list"})) {
    std::istringstream in(*list);
    std::string line;
    while (std::getline(in, line)) {
      // A netns list line may carry more after the name, such as an id, so only the first word is
      // taken.
      std::string name = line.substr(0, line.find(' '));
      long pid = pidOf(name, kNSPrefix, '-');
      if (pid > 0 && !pidAlive(pid)) (void)runIp({"netns", "del", name});
    }
  }
  if (auto links = runIp({"-o", "link", "show"})) {
    std::istringstream in(*links);
    std::string line;
    while (std::getline(in, line)) {
      // "12: pdr123x1@if2: <...>"
      size_t b = line.find(": ");
      if (b == std::string::npos) continue;
      b += 2;
      // The name runs from after the first ": " to the next '@' or ':', the '@' marking a link
      // whose peer is elsewhere.
      size_t e = line.find_first_of("@:", b);
      std::string name = line.substr(b, e - b);
      long pid = pidOf(name, kRootPrefix, 'x');
      if (pid > 0 && !pidAlive(pid)) (void)runIp({"link", "del", name});
    }
  }
}

// setns changes only the calling thread's namespace, which is why Run enters on a fresh thread.
bool enterNetns(const std::string& name, std::string& err) {
  std::string path = "/run/netns/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  // The namespace file's inode and device are kept so the thread's own namespace link can be
  // compared with them after setns.
  struct stat want {};
  ::fstat(fd, &want);
  int rc = ::setns(fd, CLONE_NEWNET);
  int e = errno;
  ::close(fd);
  if (rc != 0) {
    err = "setns " + name + ": " + std::strerror(e);
    return false;
  }
  // Make sure this thread really is inside before anything runs there.
  struct stat have {};
  if (::stat("/proc/thread-self/ns/net", &have) != 0 || have.st_ino != want.st_ino || have.st_dev != want.st_dev) {
    err = "thread did not enter " + name;
    return false;
  }
  return true;
}

}  // namespace

bool TestNetworkAddr(const std::string& cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  winsys::IPv4 ip;
  if (!winsys::ParseIPv4(cidr.substr(0, slash), ip)) return false;
  int prefix = -1;
  try {
    size_t used = 0;
    prefix = std::stoi(cidr.substr(slash + 1), &used);
    if (used != cidr.size() - slash - 1) return false;
  } catch (...) {
    return false;
  }
  if (prefix > 32) return false;
  if (ip[0] == 10 && ip[1] == 250) return prefix >= 16;
  if (ip[0] == 203 && ip[1] == 0 && ip[2] == 113) return prefix >= 24;
  return false;
}

const std::string& NetnsUnavailable() {
  // Checks go from cheap to costly; the last makes, enters and deletes a probe namespace, since
  // being root with ip present does not prove setns works.
  static const std::string why = [] () -> std::string {
    if (::geteuid() != 0) return "not running as root";
    if (IpTool().empty()) return "the ip tool (iproute2) is not installed";
    if (::access("/proc/thread-self/ns/net", F_OK) != 0) return "this kernel has no network namespaces";
    std::string probe = base::Format("%s%d-probe", kNSPrefix, static_cast<int>(::getpid()));
    auto add = runIp({"netns", "add", probe});
    if (!add) return "can't create a network namespace: " + add.error().Message();
    NetNS ns(probe);
    auto st = ns.Run([] {});
    (void)runIp({"netns", "del", probe});
    if (!st) return "can't enter a network namespace: " + st.error().Message();
    return "";
  }();
  return why;
}

// The thread is joined before err is read, so the references the lambda holds stay valid. Only a
// failure to enter the namespace shows up in the status, not anything fn does.
base::Status NetNS::Run(const std::function<void()>& fn) const {
  std::string err;
  std::thread t([&] {
    if (enterNetns(name_, err)) fn();
  });
  t.join();
  if (!err.empty()) return base::Fail(err);
  return base::Ok();
}

std::vector<std::string> NetNS::Command(const std::vector<std::string>& argv) const {
  // ip netns exec runs the program inside name_ as a child of the ip tool.
  std::vector<std::string> out{IpTool(), "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

base::Result<std::string> NetNS::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> full{"-n", name_};
  full.insert(full.end(), args.begin(), args.end());
  return runIp(full);
}

// Sweeping before any new name is made clears namespaces and root links of killed test processes.
NetLab::NetLab() { sweepLeftovers(); }

NetLab::~NetLab() {
  // Deleting a namespace destroys its links, and a veth pair goes with either
  // end; the root ends are removed explicitly all the same.
  for (const auto& ns : ns_) (void)runIp({"netns", "del", ns->name()});
  for (const auto& l : root_links_) {
    // A link already gone, such as one removed with its namespace peer, is skipped.
    auto shown = runIp({"link", "show", l});
    if (shown) (void)runIp({"link", "del", l});
  }
}

// The pid modulo 64: pid 1000 gives 40.
int NetLab::Slot() const { return static_cast<int>(::getpid() % 64); }

// n_ is shared with the v<n>a and v<n>b names in Veth, so each generated name of a NetLab gets its
// own number.
std::string NetLab::nextName(bool root_link) {
  n_++;
  int pid = static_cast<int>(::getpid());
  return root_link ? base::Format("%s%dx%d", kRootPrefix, pid, n_) : base::Format("%s%d-%d", kNSPrefix, pid, n_);
}

base::Result<NetNS*> NetLab::AddNS() {
  std::string name = nextName(false);
  TRY(runIp({"netns", "add", name}));
  // Recorded right after ip made it, so a failure to bring loopback up still leaves the namespace
  // to the destructor.
  ns_.push_back(std::make_unique<NetNS>(name));
  NetNS* ns = ns_.back().get();
  TRY(ns->Ip({"link", "set", "lo", "up"}));
  return ns;
}

base::Result<NetLab::Link> NetLab::Veth(NetNS* a, const std::string& addr_a, NetNS* b, const std::string& addr_b,
                                        const std::string& name_a, const std::string& name_b) {
  // The b end is moved into b by the netns argument, so b must be a namespace.
  if (!b) return base::Fail("the far end of a veth must be in a test namespace");
  for (const auto& addr : {addr_a, addr_b})
    if (!addr.empty() && !TestNetworkAddr(addr)) return base::Fail("not a test network address: " + addr);
  Link l;
  // Only a root end takes a pid-stamped name from nextName, so a later sweep can find it; ends
  // inside namespaces go with their namespace.
  l.a = a ? (name_a.empty() ? base::Format("v%da", ++n_) : name_a) : nextName(true);
  l.b = name_b.empty() ? base::Format("v%db", ++n_) : name_b;
  std::vector<std::string> add{"link", "add", "name", l.a, "type", "veth", "peer", "name", l.b, "netns", b->name()};
  if (a) {
    TRY(a->Ip(add));
  } else {
    // Remembered before it exists, so a half-made link is removed as well.
    root_links_.push_back(l.a);
    TRY(runIp(add));
    // Keep the root end quiet: no IPv6 autoconfiguration, no router
    // solicitations from the test link.
    (void)runIp({"link", "set", l.a, "addrgenmode", "none"});
  }
  // Commands for end a go to a's namespace, or to the root one when a is null.
  auto in_a = [&](std::vector<std::string> args) { return a ? a->Ip(args) : runIp(args); };
  if (!addr_a.empty()) TRY(in_a({"addr", "add", addr_a, "dev", l.a}));
  if (!addr_b.empty()) TRY(b->Ip({"addr", "add", addr_b, "dev", l.b}));
  TRY(in_a({"link", "set", l.a, "up"}));
  TRY(b->Ip({"link", "set", l.b, "up"}));
  return l;
}

base::Status NetLab::Bridge(NetNS& ns, const std::string& name, const std::string& addr) {
  if (!addr.empty() && !TestNetworkAddr(addr)) return base::Fail("not a test network address: " + addr);
  TRY(ns.Ip({"link", "add", "name", name, "type", "bridge"}));
  if (!addr.empty()) TRY(ns.Ip({"addr", "add", addr, "dev", name}));
  TRY(ns.Ip({"link", "set", name, "up"}));
  return base::Ok();
}

base::Status NetLab::Attach(NetNS& bridge_ns, const std::string& bridge, NetNS& other, const std::string& far_name,
                            const std::string& addr) {
  // The bridge-side end gets a made-up name and no address and is then enslaved to the bridge; the
  // end in other carries far_name and addr.
  Link l = TRY(Veth(&bridge_ns, "", &other, addr, "", far_name));
  TRY(bridge_ns.Ip({"link", "set", l.a, "master", bridge}));
  return base::Ok();
}

}  // namespace testsupport
