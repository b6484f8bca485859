/*
 * Wraps a Spooler so that Printers answers from a state shared with detached listing threads.
 * Printers and Refresh start a listing under the mutex only when none is running, setting
 * refreshing first so that two callers can't start two. The thread stores its result, stamps the
 * time and clears the flag. The ready event is set after the first listing; Printers waits on it
 * through the clock, so once it is set, calls return at once with the stored list or error.
 */
#include "rprint/cache.h"

#include <mutex>
#include <optional>
#include <thread>

namespace rprint {

namespace {

class steadyClock : public CacheClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  bool WaitReady(base::Event& ready, std::chrono::milliseconds d) override { return ready.WaitFor(d); }
};

}  // namespace

std::shared_ptr<CacheClock> SteadyCacheClock() {
  // A function-local static is created once, even with concurrent first callers, so every cache
  // shares one clock.
  static const auto clock = std::make_shared<steadyClock>();
  return clock;
}

// Shared with the background listing, which may outlive the wrapper.
struct cachedSpool::state {
  std::shared_ptr<Spooler> inner;
  std::chrono::milliseconds ttl;
  std::shared_ptr<CacheClock> clock;
  std::mutex mu;
  std::vector<PrinterInfo> list;
  std::optional<base::Error> err;
  std::optional<std::chrono::steady_clock::time_point> at;
  bool refreshing = false;
  base::Event ready;
};

cachedSpool::cachedSpool(std::shared_ptr<Spooler> inner, std::chrono::milliseconds ttl,
                         std::shared_ptr<CacheClock> clock)
    : st_(std::make_shared<state>()) {
  st_->inner = std::move(inner);
  st_->ttl = ttl;
  st_->clock = clock ? std::move(clock) : SteadyCacheClock();
}

std::pair<std::string, std::string> cachedSpool::CurrentDoc(const std::string& printer) {
  return st_->inner->CurrentDoc(printer);
}

base::Result<DriverPkg> cachedSpool::DriverPackage(const std::string& driver) {
  return st_->inner->DriverPackage(driver);
}

base::Result<int64_t> cachedSpool::PrintRaw(const std::string& printer, const std::string& doc, base::Reader& data) {
  return st_->inner->PrintRaw(printer, doc, data);
}

// Called with st->mu held and st->refreshing just set.
void cachedSpool::startListing(std::shared_ptr<state> st) {
  // The listing holds the state alive on its own, so it may finish after
  // the wrapper's owner has gone.
  std::thread([st] {
    auto got = st->inner->Printers();
    std::lock_guard lock(st->mu);
    bool first = !st->at.has_value();
    // A failed listing keeps the previous list and error; the first result is stored whether it
    // succeeded or failed, so that the first waiters get an answer.
    if (got || first) {
      if (got) {
        st->list = std::move(*got);
        st->err.reset();
      } else {
        st->list.clear();
        st->err = std::move(got).error();
      }
    }
    // The time is stamped after a failure too, so a failing spooler is tried again only after
    // another ttl.
    st->at = st->clock->Now();
    st->refreshing = false;
    if (first) st->ready.Set();
  }).detach();
}

base::Result<std::vector<PrinterInfo>> cachedSpool::Printers() {
  {
    std::lock_guard lock(st_->mu);
    // For example, with a ttl of 30 s and a list stamped at 0 s, a call at 31 s gets the old list
    // and starts one listing.
    if (!st_->refreshing && (!st_->at || st_->clock->Now() - *st_->at > st_->ttl)) {
      st_->refreshing = true;
      startListing(st_);
    }
  }
  // If the first listing is still running when the wait ends, the result below is an empty list
  // with no error.
  st_->clock->WaitReady(st_->ready, kCacheFirstWait);
  std::lock_guard lock(st_->mu);
  if (st_->err) return base::Fail(*st_->err);
  return st_->list;
}

void cachedSpool::Refresh() {
  std::lock_guard lock(st_->mu);
  if (st_->refreshing) return;
  st_->refreshing = true;
  startListing(st_);
}

std::shared_ptr<Spooler> NewCachedSpool(std::shared_ptr<Spooler> inner, std::chrono::milliseconds ttl) {
  return std::make_shared<cachedSpool>(std::move(inner), ttl);
}

bool IsCachedSpool(const Spooler* s) { return dynamic_cast<const cachedSpool*>(s) != nullptr; }

}  // namespace rprint
