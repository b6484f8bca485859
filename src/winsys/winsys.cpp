/*
 * Platform-independent helpers. RunHidden drives a detail::Child on a worker thread and kills it
 * on time-out, while the quoting functions build a Windows command line and the netsh arguments
 * for the firewall rule.
 */
#include "winsys/winsys.h"

#include "base/strings.h"

#include <memory>
#include <thread>

#include "base/event.h"
#include "gbk/gbk.h"
#include "winsys/child.h"

namespace winsys {

std::string TrimSpace(std::string_view s) { return base::TrimSpace(s); }

CmdResult RunHidden(std::chrono::milliseconds timeout, const std::string& program,
                    const std::vector<std::string>& args) {
  // child and done are shared with the worker, and program and args are copied into it, so all of
  // them stay valid whichever side finishes first.
  auto child = std::make_shared<detail::Child>();
  auto done = std::make_shared<base::Event>();
  std::thread worker([child, done, program, args] {
    child->Run(program, args);
    done->Set();
  });
  if (!done->WaitFor(timeout)) {
    // Kill makes Run return, so the join doesn't wait for the program to end; the output read so
    // far is dropped.
    child->Kill();
    worker.join();
    return CmdResult{"", base::Fail(base::Error(base::Format("命令超时: %s", program), ErrCommandTimeout))};
  }
  worker.join();
  return CmdResult{TrimSpace(gbk::Decode(child->output)), std::move(child->status)};
}

std::string QuoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool quote = arg.find_first_of(" \t") != std::string_view::npos;
  if (!quote && arg.find('"') == std::string_view::npos) return std::string(arg);
  std::string out;
  if (quote) out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
    } else if (c == '"') {
      // The backslashes before a quote are doubled, and one more escapes it.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  // Backslashes before the closing quote would escape it: double them.
  if (quote) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string CommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The program name is parsed by other rules (up to the next quote or blank,
  // no escapes); a path can't hold a double quote.
  std::string line;
  // An empty name is quoted too, so it still takes its place on the line.
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line = "\"" + std::string(program) + "\"";
  } else {
    line = std::string(program);
  }
  for (const auto& a : args) {
    line += ' ';
    line += QuoteArg(a);
  }
  return line;
}

std::vector<std::string> FirewallAddArgs(const std::string& name, int64_t port, const std::string& protocol,
                                         const std::string& remote) {
  std::vector<std::string> args{"advfirewall",
                                "firewall",
                                "add",
                                "rule",
                                "name=" + name,
                                "dir=in",
                                "action=allow",
                                "protocol=" + protocol,
                                base::Format("localport=%d", (long long)port),
                                "profile=any"};
  if (!remote.empty()) args.push_back("remoteip=" + remote);
  return args;
}

std::vector<std::string> FirewallDeleteArgs(const std::string& name) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + name};
}

}  // namespace winsys
