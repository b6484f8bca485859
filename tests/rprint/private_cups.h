#pragma once
// A throw-away CUPS scheduler for tests of the Linux printing code, listening
// on a Unix socket in a temporary folder. Clients reach it through
// CUPS_SERVER, which it sets for its lifetime.
#include <cups/cups.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "base/fileio.h"
#include "support/cups.h"
#include "support/testenv.h"

extern char** environ;

namespace testsupport {

// A throw-away cupsd listening on a Unix socket in a temporary folder.
class PrivateCups {
 public:
  PrivateCups() : env_("CUPS_SERVER", "") {
    d_ = dir_.path();
    for (const char* sub : {"etc", "state", "cache", "spool", "log", "tmp"}) std::filesystem::create_directories(d_ + "/" + sub);
    for (const char* sub : {"", "/etc", "/state", "/cache", "/spool", "/log"}) ::chmod((d_ + sub).c_str(), 0755);
    ::chmod((d_ + "/tmp").c_str(), 01777);
    testsupport::WriteAll(d_ + "/etc/cups-files.conf",
                          "ServerRoot " + d_ + "/etc\nRequestRoot " + d_ + "/spool\nTempDir " + d_ + "/tmp\nCacheDir " +
                              d_ + "/cache\nStateDir " + d_ + "/state\nErrorLog " + d_ + "/log/error_log\nAccessLog " +
                              d_ + "/log/access_log\nPageLog " + d_ + "/log/page_log\nPrintcap " + d_ +
                              "/state/printcap\nFileDevice Yes\nSystemGroup root\n" + CupsServerBin(d_));
    // stop-printer by default, so that a queue's own retry-job shows.
    testsupport::WriteAll(d_ + "/etc/cupsd.conf",
                          "Listen " + sock() +
                              "\nBrowsing No\nWebInterface No\nDefaultAuthType None\nLogLevel info\nMaxLogSize 0\n"
                              "ErrorPolicy stop-printer\nJobRetryInterval 5\n"
                              "<Location />\n  Order allow,deny\n  Allow localhost\n</Location>\n"
                              "<Policy default>\n  JobPrivateAccess all\n  JobPrivateValues none\n"
                              "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    std::string c = d_ + "/etc/cupsd.conf", s = d_ + "/etc/cups-files.conf";
    const char* argv[] = {"cupsd", "-f", "-c", c.c_str(), "-s", s.c_str(), nullptr};
    if (posix_spawn(&pid_, "/usr/sbin/cupsd", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    base::Setenv("CUPS_SERVER", sock());
    cupsSetServer(nullptr);  // forget any server this thread used before
    ready_ = testsupport::WaitUntil(
        [&] {
          http_t* h = httpConnect2(sock().c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 500, nullptr);
          if (h) httpClose(h);
          return h != nullptr;
        },
        std::chrono::seconds(10));
  }
  ~PrivateCups() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    cupsSetServer(nullptr);
  }
  bool ready() const { return ready_; }
  std::string sock() const { return d_ + "/state/cups.sock"; }
  const std::string& dir() const { return d_; }
  void Stop() {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = 0;
  }

 private:
  testsupport::TempDir dir_;
  testsupport::ScopedEnv env_;
  std::string d_;
  pid_t pid_ = 0;
  bool ready_ = false;
};

// The attributes of a queue, or empty when there is none.
inline std::map<std::string, std::string> queueAttrs(const std::string& queue) {
  std::map<std::string, std::string> out;
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr);
  if (!dest) return out;
  for (int i = 0; i < dest->num_options; i++) out[dest->options[i].name] = dest->options[i].value;
  cupsFreeDests(1, dest);
  return out;
}

}  // namespace testsupport
