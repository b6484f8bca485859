#include "rprint/config.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "base/casefold.h"
#include "base/fileio.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "base/strings.h"

namespace rprint {
namespace {

// Serialises LoadConfig and SaveConfig within the process.
std::mutex g_settings_mu;

// No real settings file comes near this; a larger one is damaged, and reading
// it whole would only cost memory.
constexpr int64_t kMaxConfigBytes = 16 << 20;


}  // namespace

bool ShareConfig::Shared(std::string_view name) const {
  return std::any_of(Printers.begin(), Printers.end(), [&](const std::string& p) { return base::EqualFold(p, name); });
}

base::Result<int64_t> Config::FreeLocalPort() const {
  std::set<int64_t> used;
  for (const Remote& r : Remotes) used.insert(r.LocalPort);
  for (int64_t p = kFirstLocalPort; p <= kLastLocalPort; p++) {
    if (!used.count(p)) return p;
  }
  return base::Fail("远程打印机太多了，请先删掉不用的");
}

std::pair<int, Remote*> Config::FindRemote(std::string_view id) {
  for (size_t i = 0; i < Remotes.size(); i++) {
    if (Remotes[i].ID == id) return {static_cast<int>(i), &Remotes[i]};
  }
  return {-1, nullptr};
}

std::string DataDir() {
  std::string base_dir = base::Getenv("ProgramData");
  if (base_dir.empty()) {
#ifdef _WIN32
    base_dir = base::TempDir();
#else
    // The counterpart of ProgramData; a shared /tmp would let any local user
    // read or plant files there, and it is emptied at every boot.
    base_dir = "/var/lib";
#endif
  }
  return base::JoinPath(base_dir, "VelaRemotePrint");
}

std::string ConfigPath() { return base::JoinPath(DataDir(), "config.json"); }

void normalize(Config& c) {
  if (c.Share.Port < 1 || c.Share.Port > 65535) c.Share.Port = kDefaultSharePort;
  c.Share.Key = base::TrimSpace(c.Share.Key);
  for (Remote& r : c.Remotes) {
    if (r.Port <= 0) r.Port = kDefaultSharePort;
  }
}

std::string EncodeConfig(const Config& c) { return base::json::Encode(c, base::json::Style::kIndent); }

base::Result<Config> LoadConfig(const std::string& path) {
  std::lock_guard lock(g_settings_mu);
  Config c;
  auto data = base::ReadFile(path, kMaxConfigBytes);
  if (!data) {
    if (!data.error().Is(base::ErrNotExist)) return base::Fail(data.error());
  } else {
    TRY(base::json::Decode(*data, c));
  }
  normalize(c);
  return c;
}

base::Status SaveConfig(const std::string& path, Config& c) {
  std::lock_guard lock(g_settings_mu);
  normalize(c);
  std::string bytes = EncodeConfig(c);
  TRY(base::MakeDirs(base::DirName(path)));
  return base::ReplaceFile(path, bytes, base::FileAccess::kPrivate);
}

std::string NewID() {
  auto hex = base::RandomHex(6);
  if (hex) return *hex;
  // The system's random source does not fail in practice; should it, an id
  // from the clock still keeps remotes apart.
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  char buf[13];
  std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(now) & 0xffffffffffffULL);
  return buf;
}

}  // namespace rprint
