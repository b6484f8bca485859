#pragma once
// The printer-list cache: a Spooler that answers Printers from a list
// refreshed in the background and passes every other call through.
#include <chrono>
#include <memory>

#include "base/event.h"
#include "rprint/spool.h"

namespace rprint {

// How long the first caller of Printers waits for the first listing.
inline constexpr std::chrono::seconds kCacheFirstWait{25};

// Time as the cache sees it. The system uses the steady clock; tests put in
// their own so that ages and the first wait need no real waiting.
class CacheClock {
 public:
  virtual ~CacheClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Waits until ready is set or d has passed; true when it is set.
  virtual bool WaitReady(base::Event& ready, std::chrono::milliseconds d) = 0;
};
std::shared_ptr<CacheClock> SteadyCacheClock();

class cachedSpool : public Spooler {
 public:
  cachedSpool(std::shared_ptr<Spooler> inner, std::chrono::milliseconds ttl,
              std::shared_ptr<CacheClock> clock = SteadyCacheClock());

  std::pair<std::string, std::string> CurrentDoc(const std::string& printer) override;
  base::Result<DriverPkg> DriverPackage(const std::string& driver) override;
  base::Result<int64_t> PrintRaw(const std::string& printer, const std::string& doc, base::Reader& data) override;
  // The stored list (a copy of its own for each caller) and the stored error.
  // Only the very first calls wait, for the first listing, at most 25 s; a
  // list older than the time-to-live is still served and starts one
  // background listing.
  base::Result<std::vector<PrinterInfo>> Printers() override;
  // Starts a background listing unless one is running; returns at once.
  void Refresh();

 private:
  struct state;
  static void startListing(std::shared_ptr<state> st);
  std::shared_ptr<state> st_;
};

std::shared_ptr<Spooler> NewCachedSpool(std::shared_ptr<Spooler> inner, std::chrono::milliseconds ttl);
// Whether s is such a cache.
bool IsCachedSpool(const Spooler* s);

}  // namespace rprint
