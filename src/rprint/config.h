#pragma once
// The settings file config.json in the data folder, its records and queries.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace rprint {

inline constexpr int64_t kDefaultSharePort = 9640;
inline constexpr int64_t kFirstLocalPort = 19640;
inline constexpr int64_t kLastLocalPort = 19899;

struct ShareConfig {
  bool Enabled = false;
  int64_t Port = 0;
  std::string Key;
  std::vector<std::string> Printers;

  // Whether name is one of Printers, without regard to letter case. It does
  // not look at Enabled.
  bool Shared(std::string_view name) const;
  bool operator==(const ShareConfig&) const = default;
};

struct Remote {
  std::string ID;
  std::string HostName;
  std::vector<std::string> Addrs;
  int64_t Port = 0;
  std::string Key;
  std::string Printer;
  std::string Driver;
  std::string LocalName;
  int64_t LocalPort = 0;
  std::string AddedAt;
  std::string Mode;
  std::string Queue;

  // The local queue whose jobs this remote forwards.
  const std::string& QueueName() const { return Queue.empty() ? LocalName : Queue; }
  bool operator==(const Remote&) const = default;
};

struct Config {
  ShareConfig Share;
  std::vector<Remote> Remotes;
  std::string ZTNetwork;

  // The lowest forwarder port in 19640-19899 that no remote uses.
  base::Result<int64_t> FreeLocalPort() const;
  // The first remote whose ID equals id byte for byte: (index, pointer), or
  // (-1, nullptr).
  std::pair<int, Remote*> FindRemote(std::string_view id);
  bool operator==(const Config&) const = default;
};

template <class V>
void Fields(ShareConfig& s, V&& v) {
  v("enabled", s.Enabled);
  v("port", s.Port);
  v("key", s.Key);
  v("printers", s.Printers);
}

template <class V>
void Fields(Remote& r, V&& v) {
  v("id", r.ID);
  v("hostName", r.HostName);
  v("addrs", r.Addrs);
  v("port", r.Port);
  v("key", r.Key);
  v("printer", r.Printer);
  v("driver", r.Driver);
  v("localName", r.LocalName);
  v("localPort", r.LocalPort);
  v("addedAt", r.AddedAt);
  v("mode", r.Mode, base::OmitEmpty);
  v("queue", r.Queue, base::OmitEmpty);
}

template <class V>
void Fields(Config& c, V&& v) {
  v("share", c.Share);
  v("remotes", c.Remotes);
  v("ztNetwork", c.ZTNetwork);
}

// ProgramData joined with "VelaRemotePrint".
std::string DataDir();
// DataDir joined with "config.json".
std::string ConfigPath();

// A missing file gives the defaults; a damaged one an error.
base::Result<Config> LoadConfig(const std::string& path);
// Normalises c in place, then writes it (owner-only) through a ".tmp" file.
base::Status SaveConfig(const std::string& path, Config& c);

// The file's bytes for c, as SaveConfig writes them (c is not normalised).
std::string EncodeConfig(const Config& c);
void normalize(Config& c);

// 12 lowercase hexadecimal digits from the system's random source.
std::string NewID();

}  // namespace rprint
