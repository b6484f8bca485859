#include "rprint/status.h"

#include <algorithm>
#include <array>

namespace rprint {
namespace {

struct statusRow {
  uint32_t flag;
  const char* word;
  bool online;
};

// Most serious first: the first flag that is set names the printer's state.
constexpr std::array<statusRow, 20> kStatusRows{{
    {kPrinterStatusOffline, "脱机", false},
    {kPrinterStatusNotAvailable, "不可用", false},
    {kPrinterStatusPaperJam, "卡纸", false},
    {kPrinterStatusPaperOut, "缺纸", false},
    {kPrinterStatusNoToner, "没有墨粉", false},
    {kPrinterStatusDoorOpen, "机盖打开", false},
    {kPrinterStatusUserIntervention, "需要人工处理", false},
    {kPrinterStatusPaperProblem, "纸张问题", false},
    {kPrinterStatusOutputBinFull, "出纸盒满", false},
    {kPrinterStatusError, "出错", false},
    {kPrinterStatusPaused, "已暂停", false},
    {kPrinterStatusManualFeed, "等待手动送纸", true},
    {kPrinterStatusPrinting, "正在打印", true},
    {kPrinterStatusProcessing, "正在处理", true},
    {kPrinterStatusBusy, "忙", true},
    {kPrinterStatusWarmingUp, "预热中", true},
    {kPrinterStatusInitializing, "初始化", true},
    {kPrinterStatusWaiting, "等待中", true},
    {kPrinterStatusTonerLow, "墨粉不足", true},
    {kPrinterStatusPowerSave, "节能模式", true},
}};

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The length of a path's volume: "C:" or "\\server\share"; 0 when none.
size_t volumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return 2;
  if (p.size() >= 5 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\' && p[2] != '.') {
    size_t host = p.find('\\', 2);
    if (host == std::string_view::npos || host + 1 >= p.size() || p[host + 1] == '\\') return 0;
    size_t share = p.find('\\', host + 1);
    return share == std::string_view::npos ? p.size() : share;
  }
  return 0;
}

// Lexical clean of a Windows path: no "." or ".." elements where they can be
// resolved, no doubled separators, no trailing separator.
std::string cleanWindowsPath(std::string_view path) {
  size_t vol = volumeLen(path);
  std::string_view volume = path.substr(0, vol);
  std::string_view rest = path.substr(vol);
  bool rooted = !rest.empty() && rest.front() == '\\';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('\\', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view el = rest.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out(volume);
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '\\';
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

std::pair<std::string, bool> StatusText(uint32_t status, uint32_t attributes) {
  if (attributes & kPrinterAttributeWorkOffline) return {"脱机", false};
  for (const auto& row : kStatusRows) {
    if (status & row.flag) return {row.word, row.online};
  }
  return {"就绪", true};
}

bool IsForwardPort(std::string_view port) {
  if (port.size() < kForwardPortPrefix.size()) return false;
  return asciiLower(port.substr(0, kForwardPortPrefix.size())) == asciiLower(kForwardPortPrefix);
}

InfClass classifyInf(std::string_view infPath) {
  std::string_view trimmed = trimSpace(infPath);
  if (trimmed.empty()) return {"", "", true};
  std::string p(trimmed);
  std::replace(p.begin(), p.end(), '/', '\\');
  std::string cleaned = cleanWindowsPath(p);
  InfClass c;
  size_t cut = cleaned.rfind('\\');
  if (cut == std::string::npos) {
    c.Inf = cleaned;
  } else {
    c.Dir = cleaned.substr(0, cut);
    c.Inf = cleaned.substr(cut + 1);
  }
  std::string file = asciiLower(c.Inf);
  if (file.starts_with("ntprint") || file.starts_with("prnms")) {
    c.Inbox = true;
  } else {
    c.Inbox = asciiLower(c.Dir).find("driverstore\\filerepository") == std::string::npos;
  }
  return c;
}

const std::map<int, std::string>& PaperNames() {
  static const std::map<int, std::string> names{
      {1, "Letter"}, {5, "Legal"}, {8, "A3"}, {9, "A4"}, {11, "A5"}, {13, "B5"},
  };
  return names;
}

std::vector<std::string> PaperNamesOf(const std::vector<int>& codes) {
  std::vector<std::string> out;
  const auto& names = PaperNames();
  for (int code : codes) {
    auto it = names.find(code);
    if (it != names.end()) out.push_back(it->second);
  }
  return out;
}

uint32_t CupsStatusFlags(int state, const std::vector<std::string>& reasons, bool accepting) {
  struct reasonFlag {
    std::string_view reason;
    uint32_t flag;
  };
  // Reason keywords without their "-error", "-warning" or "-report" suffix.
  static constexpr reasonFlag kReasons[] = {
      {"offline", kPrinterStatusOffline},
      {"shutdown", kPrinterStatusNotAvailable},
      {"media-jam", kPrinterStatusPaperJam},
      {"media-empty", kPrinterStatusPaperOut},
      {"media-needed", kPrinterStatusPaperOut},
      {"toner-empty", kPrinterStatusNoToner},
      {"marker-supply-empty", kPrinterStatusNoToner},
      {"door-open", kPrinterStatusDoorOpen},
      {"cover-open", kPrinterStatusDoorOpen},
      {"interlock-open", kPrinterStatusDoorOpen},
      {"input-tray-missing", kPrinterStatusPaperProblem},
      {"output-area-full", kPrinterStatusOutputBinFull},
      {"paused", kPrinterStatusPaused},
      {"moving-to-paused", kPrinterStatusPaused},
      {"toner-low", kPrinterStatusTonerLow},
      {"marker-supply-low", kPrinterStatusTonerLow},
      {"spool-area-full", kPrinterStatusBusy},
  };
  uint32_t flags = 0;
  for (const auto& r : reasons) {
    std::string_view base = r;
    for (std::string_view suffix : {"-error", "-warning", "-report"}) {
      if (base.ends_with(suffix)) {
        base.remove_suffix(suffix.size());
        break;
      }
    }
    for (const auto& k : kReasons) {
      if (base == k.reason) flags |= k.flag;
    }
  }
  if (state == kCupsStateStopped) flags |= kPrinterStatusPaused;
  if (state == kCupsStateProcessing) flags |= kPrinterStatusPrinting;
  // A queue that rejects jobs can't print whatever its state says.
  if (!accepting) flags |= kPrinterStatusNotAvailable;
  return flags;
}

std::string CupsPortName(std::string_view uri, std::string_view location) {
  size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  size_t authStart = scheme + 3;
  size_t authEnd = uri.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = uri.size();
  std::string_view auth = uri.substr(authStart, authEnd - authStart);
  // Device URIs may carry credentials (smb://user:pass@host/...); the port
  // name travels to other machines, so they never go with it.
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string scheme_name = asciiLower(uri.substr(0, scheme));
  if (location == kCupsForwardLocation && (scheme_name == "socket" || scheme_name == "vlrp")) {
    size_t colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view host = auth.substr(0, colon), port = auth.substr(colon + 1);
      bool digits = !port.empty() && port.size() <= 5 &&
                    std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits && (host == "127.0.0.1" || asciiLower(host) == "localhost")) {
        int n = std::stoi(std::string(port));
        if (n > 0 && n < 65536) return std::string(kForwardPortPrefix) + std::to_string(n);
      }
    }
  }
  std::string out(uri.substr(0, authStart));
  out.append(auth);
  out.append(uri.substr(authEnd));
  return out;
}

}  // namespace rprint
