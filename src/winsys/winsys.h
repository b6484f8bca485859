#pragma once
// Small system helpers shared by several modules: this computer's name, the
// hidden command runner for console tools, elevation, service state, the
// file manager and the firewall rule for the sharing port.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace winsys {

// This computer's name; "未知主机" when it can't be read or is empty.
std::string Hostname();

inline constexpr base::ErrorKind kErrCommandTimeoutKind{"command-timeout"};
// Identity of the "命令超时: %s" error of RunHidden.
inline constexpr base::ErrorId ErrCommandTimeout = &kErrCommandTimeoutKind;

// What a console tool printed and how its run ended.
struct CmdResult {
  // Standard output and error together, decoded (gbk::Decode) and trimmed.
  std::string Output;
  // The run's error: a program that can't be found or started, "exit status
  // N" for a non-zero exit, or "命令超时: <program>" (Output is then empty).
  base::Status Status;
  bool ok() const { return Status.has_value(); }
  const base::Error& error() const { return Status.error(); }
};

// Runs program with args without a window and without a shell, standard
// input from the null device, for at most timeout. A bare program name is
// looked up along PATH. On the time-out the program and everything it started
// is killed, and the call returns once its worker has finished.
CmdResult RunHidden(std::chrono::milliseconds timeout, const std::string& program,
                    const std::vector<std::string>& args);

// One argument quoted for a Windows command line, such that
// CommandLineToArgvW gives it back unchanged.
std::string QuoteArg(std::string_view arg);
// The command line of a Windows process: the program name, then each argument
// quoted, separated by single blanks.
std::string CommandLine(std::string_view program, const std::vector<std::string>& args);

// True when the process runs elevated (Linux: as root).
bool IsAdmin();

// The state of a service as "Stopped", "StartPending", "StopPending",
// "Running" or "Unknown"; second is false (and the word empty) when the
// service can't be found or queried.
std::pair<std::string, bool> ServiceStatus(const std::string& name);

// Opens a folder in the file manager. An empty (or blank) path fails with
// "目录为空".
base::Status OpenInExplorer(const std::string& path);

// The display name of this system's firewall rule.
inline constexpr const char* kFirewallRuleName = "Vela远程打印";

// (Re)creates one inbound allow rule for port; remote may be empty.
base::Status EnsureFirewallRule(const std::string& name, int64_t port, const std::string& protocol,
                                const std::string& remote);
// Deletes the inbound rule of that name; there is usually nothing to delete,
// so the outcome is only of interest to a caller that wants to log it.
CmdResult DeleteFirewallRule(const std::string& name);

// The arguments of netsh that add the rule (ten, or eleven with remote).
std::vector<std::string> FirewallAddArgs(const std::string& name, int64_t port, const std::string& protocol,
                                         const std::string& remote);
// The arguments of netsh that delete the rule.
std::vector<std::string> FirewallDeleteArgs(const std::string& name);

// s without leading and trailing white space.
std::string TrimSpace(std::string_view s);

}  // namespace winsys
