/*
 * Keeps a sharing host and a set of forwarders in step with the settings file. Start primes a
 * cached spooler, applies the settings once by force and starts a thread that polls the file's
 * modification time every PollPeriod. Each changed time reloads the file and passes it to
 * applyShare and applyRemotes under mu_. Stop ends the poll thread before tearing anything down,
 * and stopped_ makes any later reload a no-op.
 */
#include "rprint/runtime.h"

#include "rprint/forward.h"
#include "rprint/host.h"

#include "base/fileio.h"
#include "base/log.h"
#include "rprint/cache.h"

namespace rprint {

namespace {
constexpr auto kSpoolCacheTTL = std::chrono::seconds(10);
}  // namespace

bool sameForwarding(const Remote& a, const Remote& b) {
  // Driver and AddedAt do not change what a forwarder does.
  return a.Port == b.Port && a.Key == b.Key && a.Printer == b.Printer && a.LocalPort == b.LocalPort &&
         a.LocalName == b.LocalName && a.HostName == b.HostName && a.Mode == b.Mode && a.Queue == b.Queue &&
         a.Addrs == b.Addrs;
}

Runtime::~Runtime() {
  if (started_) Stop();
}

void Runtime::Start() {
  // Wraps the spooler once in a cache with a 10-second lifetime, and the host and forwarders are
  // given that cached spooler.
  if (Spool && !IsCachedSpool(Spool.get())) {
    Spool = NewCachedSpool(Spool, std::chrono::duration_cast<std::chrono::milliseconds>(kSpoolCacheTTL));
  }
  if (Spool) (void)Spool->Printers();  // fills the cache
  started_ = true;
  reload(true);
  poll_ = std::thread([this] { pollLoop(); });
}

void Runtime::pollLoop() {
  auto next = std::chrono::steady_clock::now() + PollPeriod;
  for (;;) {
    auto wait = next - std::chrono::steady_clock::now();
    // WaitFor returns true once stop_ is set, ending the thread; a deadline already past waits
    // zero.
    if (stop_.WaitFor(wait < decltype(wait)::zero() ? decltype(wait)::zero() : wait)) return;
    next += PollPeriod;
    // A tick that fell far behind (a long host stop) starts afresh.
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + PollPeriod;
    reload(false);
  }
}

void Runtime::Stop() {
  if (!started_ || stopped_) return;
  // The event wakes the poll thread at once instead of letting it wait out its period.
  stop_.Set();
  // A tick under way finishes before anything is stopped, so that it can't
  // start a component after Stop has returned.
  if (poll_.joinable()) poll_.join();
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (host_) {
    host_->Stop();
    host_.reset();
  }
  for (auto& [id, f] : fwds_) f->Stop();
  fwds_.clear();
  fwdKeys_.clear();
}

int64_t Runtime::Busy() {
  std::lock_guard lock(mu_);
  return host_ ? host_->Busy() : 0;
}

void Runtime::reload(bool force) {
  std::optional<FileTime> mt = base::ModTime(CfgPath);
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (!force && mt == mtime_) return;
  auto cfg = LoadConfig(CfgPath);
  if (!cfg) {
    base::Logf("读设置失败: %v", cfg.error());
    return;
  }
  // mtime_ is set only after a good load, so a file that failed to parse is read again at the next
  // tick.
  mtime_ = mt;
  applyShare(cfg->Share);
  applyRemotes(cfg->Remotes);
}

void Runtime::applyShare(const ShareConfig& share) {
  if (share.Enabled) {
    // A new port needs a new listener, so the old host stops and a fresh one is made below; the
    // same port only takes the new key and printers.
    if (host_ && share.Port != hostPort_) {
      host_->Stop();
      host_.reset();
    }
    if (host_) {
      host_->SetConfig(share);
      return;
    }
    if (!NewHost) {
      base::Logf("共享端启动失败: %v", base::Error("本程序未包含共享端"));
      return;
    }
    HostParams p{Spool, Log, Name, Version, PDF, Addrs, ""};
    std::unique_ptr<ShareHost> h = NewHost(p);
    h->SetConfig(share);
    // A host that fails to start is dropped; since mtime_ already holds this file's time, it is
    // tried again only when the file changes.
    if (auto st = h->Start(share.Port); !st) {
      base::Logf("共享端启动失败: %v", st.error());
      return;
    }
    host_ = std::move(h);
    hostPort_ = share.Port;
    base::Logf("共享端已在端口 %d 监听，共享 %v", share.Port, share.Printers);
    return;
  }
  if (host_) {
    host_->Stop();
    host_.reset();
    base::Log("共享已关闭");
  }
}

void Runtime::applyRemotes(const std::vector<Remote>& remotes) {
  std::map<std::string, const Remote*> want;
  // Remotes are keyed by ID, so with duplicate IDs only the last one runs.
  for (const Remote& r : remotes) want[r.ID] = &r;  // the last of equal ids wins

  // Every stop comes before every start, so that two remotes that swap their
  // local ports both restart cleanly.
  for (auto it = fwds_.begin(); it != fwds_.end();) {
    auto w = want.find(it->first);
    // fwdKeys_ keeps the Remote each forwarder was started with, so sameForwarding can compare it
    // with the wanted one.
    if (w != want.end() && sameForwarding(fwdKeys_[it->first], *w->second)) {
      ++it;
      continue;
    }
    it->second->Stop();
    fwdKeys_.erase(it->first);
    it = fwds_.erase(it);
  }

  for (const auto& [id, r] : want) {
    // Forwarders kept in the first pass are skipped; a failed start is not recorded, so the next
    // applied change of the file tries it again.
    if (fwds_.count(id)) continue;
    if (!NewForwarder) {
      base::Logf("远程打印机「%s」转发启动失败: %v", r->LocalName, base::Error("本程序未包含转发"));
      continue;
    }
    ForwarderParams p{*r, Spool, Log, Name};
    std::unique_ptr<RemoteForwarder> f = NewForwarder(p);
    if (auto st = f->Start(); !st) {
      base::Logf("远程打印机「%s」转发启动失败: %v", r->LocalName, st.error());
      continue;
    }
    fwds_[id] = std::move(f);
    fwdKeys_[id] = *r;
    base::Logf("远程打印机「%s」→ %s「%s」已就绪（本机端口 %d）", r->LocalName, r->HostName, r->Printer, r->LocalPort);
  }
}

// The real host and forwarder; Addrs reports no addresses.
std::unique_ptr<Runtime> NewRuntime(const std::string& name, const std::string& version) {
  auto rt = std::make_unique<Runtime>();
  rt->CfgPath = ConfigPath();
  rt->Log = std::make_shared<JobLog>(JobLogPath(), kJobLogMax);
  rt->Spool = NewSystemSpooler();
  rt->Name = name;
  rt->Version = version;
  rt->Addrs = [] { return std::vector<std::string>{}; };
  rt->NewHost = [](const HostParams& p) -> std::unique_ptr<ShareHost> { return std::make_unique<Host>(p); };
  rt->NewForwarder = [](const ForwarderParams& p) -> std::unique_ptr<RemoteForwarder> {
    return std::make_unique<Forwarder>(p);
  };
  return rt;
}

}  // namespace rprint
