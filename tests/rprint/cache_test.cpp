/*
 * Tests the caching spooler wrapper, which answers printer listings from a stored copy and
 * refreshes that copy on another thread through an inner spooler. A scripted fake spooler supplies
 * each listing and can hold it at a gate. A fake clock stands still unless a test moves it, and it
 * records how long the cache asks to wait for its first listing. Each test scripts answers, moves
 * the clock past or short of the 10 s age given to the cache, and counts how many listings the
 * inner spooler has started.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "rprint/cache.h"
#include "support/testenv.h"

namespace rprint {
namespace {

using namespace std::chrono_literals;
using Listing = base::Result<std::vector<PrinterInfo>>;

// Builds a successful listing in which only the names differ; every other field is the same fixed
// value.
std::vector<PrinterInfo> printers(std::initializer_list<const char*> names) {
  std::vector<PrinterInfo> out;
  for (const char* n : names) out.push_back(PrinterInfo{n, "drv", "USB001", "就绪", true, 0, false});
  return out;
}

// An inner spooler whose listings answer from a script (the last answer
// repeats), each held while the test keeps the gate closed.
class fakeSpooler : public Spooler {
 public:
  // Queues one answer. Answers are taken oldest first, one per listing.
  void Script(Listing l) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(l));
  }
  // The flag changes under the mutex, and waiters are woken only after it is released. A listing
  // blocked in Printers then rechecks the flag and proceeds once it is false.
  void SetGate(bool closed) {
    {
      std::lock_guard lock(mu_);
      closed_ = closed;
    }
    cv_.notify_all();
  }
  int Calls() const { return calls_.load(); }

  // Counts the call before blocking on the gate, so Calls() includes a listing that is still held.
  // Once the queue is empty, the last answer taken is returned again, so a scripted failure keeps
  // repeating.
  Listing Printers() override {
    calls_++;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !closed_; });
    if (!script_.empty()) {
      last_ = script_.front();
      script_.pop_front();
    }
    return last_;
  }
  std::pair<std::string, std::string> CurrentDoc(const std::string& p) override { return {"doc:" + p, "user"}; }
  base::Result<DriverPkg> DriverPackage(const std::string& d) override {
    if (d == "none") return base::Fail("本机找不到驱动「none」");
    return DriverPkg{d, "dir", "x.inf", false, "Windows x64"};
  }
  base::Result<int64_t> PrintRaw(const std::string&, const std::string&, base::Reader& r) override {
    char buf[16];
    int64_t n = 0;
    for (;;) {
      auto k = r.Read(buf, sizeof buf);
      if (!k || *k == 0) break;
      n += int64_t(*k);
    }
    return n;
  }

 private:
  // Atomic so tests can poll it without taking mu_, which a held listing keeps waiting on.
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<Listing> script_;
  // Starts as an empty successful list, which is what an unscripted listing returns.
  Listing last_ = std::vector<PrinterInfo>{};
};

// Time stands still unless the test moves it; the first wait either really
// waits (bounded) or runs out at once, as if its 25 s had passed.
class fakeClock : public CacheClock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Records every requested wait. With expiry on, the clock jumps by the full wait and returns at
  // once with whatever the event already says. Otherwise it really waits, up to 10 s, for the
  // listing to finish.
  bool WaitReady(base::Event& ready, std::chrono::milliseconds d) override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      if (expire_) {
        now_ += d;
        return ready.IsSet();
      }
    }
    return ready.WaitFor(10s);
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void ExpireWaits(bool on) {
    std::lock_guard lock(mu_);
    expire_ = on;
  }
  std::vector<std::chrono::milliseconds> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  // Starts an hour past the clock's epoch rather than at zero.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  bool expire_ = false;
  std::vector<std::chrono::milliseconds> waits_;
};

struct CacheTest : ::testing::Test {
  std::shared_ptr<fakeSpooler> inner = std::make_shared<fakeSpooler>();
  std::shared_ptr<fakeClock> clock = std::make_shared<fakeClock>();
  // Listings older than 10 s by the fake clock count as stale.
  std::shared_ptr<cachedSpool> cache = std::make_shared<cachedSpool>(inner, 10s, clock);

  // Opens the gate so a listing still held when the test ends can return.
  ~CacheTest() override { inner->SetGate(false); }

  // Waits until the listing running now, or else a fresh one, has been
  // stored: a listing starts only once the one before it is done. Further
  // listings repeat the script's last answer.
  void settle() {
    // Polls Refresh so a new listing starts as soon as the previous one ends. For example, with
    // listing 1 running, want is 2: the first loop waits for listing 2 to start, which means 1 is
    // done. The second loop waits for listing 3, which means 2 is done and stored.
    int want = inner->Calls() + 1;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          cache->Refresh();
          return inner->Calls() >= want;
        },
        5s));
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          cache->Refresh();
          return inner->Calls() >= want + 1;
        },
        5s));
  }
};

TEST_F(CacheTest, FirstCallWaitsForTheFirstListing) {
  inner->Script(printers({"A", "B"}));
  auto got = cache->Printers();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(inner->Calls(), 1);
  ASSERT_FALSE(clock->Waits().empty());
  // The first call bounds its wait for the first listing at 25 s.
  EXPECT_EQ(clock->Waits()[0], 25s);
}

TEST_F(CacheTest, SlowFirstListingGivesEmptyListThenTheListAtOnce) {
  inner->Script(printers({"A", "B"}));
  inner->SetGate(true);
  // The 25 s wait runs out at once while the listing is held, so the caller gets an empty list
  // rather than blocking.
  clock->ExpireWaits(true);
  auto got = cache->Printers();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(clock->Waits().back(), 25s);
  // Still running: no second listing.
  EXPECT_TRUE(cache->Printers()->empty());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return inner->Calls() == 1; }, 5s));
  inner->SetGate(false);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return cache->Printers()->size() == 2; }, 5s));
  // The list arrives from the one listing already started, without a second one.
  EXPECT_EQ(inner->Calls(), 1);
}

TEST_F(CacheTest, StaleListIsServedWhileOneRefreshRuns) {
  inner->Script(printers({"A"}));
  ASSERT_EQ(cache->Printers()->size(), 1u);
  inner->Script(printers({"A", "B"}));
  clock->Advance(3s);
  cache->Printers();
  // At 3 s and 9 s old the list is still fresh, so neither call starts a listing.
  clock->Advance(6s);  // 9 s old
  cache->Printers();
  EXPECT_EQ(inner->Calls(), 1);

  inner->SetGate(true);
  clock->Advance(2s);  // 11 s old
  auto stale = cache->Printers();
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->size(), 1u);  // answered at once, inner still listing
  EXPECT_TRUE(testsupport::WaitUntil([&] { return inner->Calls() == 2; }, 5s));
  // Even at 31 s old, no second refresh starts while the first is still held.
  clock->Advance(20s);
  EXPECT_EQ(cache->Printers()->size(), 1u);
  EXPECT_EQ(inner->Calls(), 2);  // one listing at a time
  inner->SetGate(false);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return cache->Printers()->size() == 2; }, 5s));
}

TEST_F(CacheTest, FailedLaterListingKeepsTheLastList) {
  inner->Script(printers({"A", "B"}));
  ASSERT_EQ(cache->Printers()->size(), 2u);
  inner->Script(base::Fail("读取打印机列表失败: 拒绝访问"));
  clock->Advance(11s);
  cache->Printers();
  // Makes sure the failing listing has finished and been stored before checking.
  settle();
  auto got = cache->Printers();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 2u);
}

TEST_F(CacheTest, FailedFirstListingIsStoredUntilASuccess) {
  inner->Script(base::Fail("读取打印机列表失败: 拒绝访问"));
  auto got = cache->Printers();
  // With nothing stored yet, the first listing's failure is returned as is.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "读取打印机列表失败: 拒绝访问");
  inner->Script(printers({"C"}));
  settle();  // the failure is kept until a listing succeeds
  got = cache->Printers();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
}

TEST_F(CacheTest, SimultaneousCallersOnAStaleCacheStartOneListing) {
  inner->Script(printers({"A"}));
  ASSERT_TRUE(cache->Printers());
  inner->SetGate(true);
  clock->Advance(11s);
  std::vector<std::thread> callers;
  std::atomic<int> served{0};
  // Eight callers hit the stale list at once. Each gets the old list, and only one listing is
  // started between them.
  for (int i = 0; i < 8; i++)
    callers.emplace_back([&] {
      if (cache->Printers()->size() == 1) served++;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(served.load(), 8);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return inner->Calls() == 2; }, 5s));
  // Gives any extra listing time to appear before checking that there was none.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(inner->Calls(), 2);
}

TEST_F(CacheTest, EachCallerGetsItsOwnCopy) {
  inner->Script(printers({"A", "B"}));
  auto first = cache->Printers();
  ASSERT_TRUE(first);
  (*first)[0].Name = "changed";
  first->pop_back();
  auto second = cache->Printers();
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].Name, "A");
}

TEST_F(CacheTest, OtherCallsPassThroughWithoutWaiting) {
  inner->SetGate(true);  // a listing that never ends must not hold them up
  // Starts a listing that stays held at the gate.
  cache->Refresh();
  EXPECT_EQ(cache->CurrentDoc("P"), (std::pair<std::string, std::string>{"doc:P", "user"}));
  auto pkg = cache->DriverPackage("HP");
  ASSERT_TRUE(pkg);
  EXPECT_EQ(pkg->Inf, "x.inf");
  EXPECT_EQ(cache->DriverPackage("none").error().Message(), "本机找不到驱动「none」");
  base::StringReader data(std::string(1000, 'x'));
  // The fake reads in 16-byte chunks, 62 full reads plus one of 8, totalling 1000.
  EXPECT_EQ(cache->PrintRaw("P", "d", data).value(), 1000);
}

TEST(CachedSpool, WrapsOnce) {
  auto inner = std::make_shared<fakeSpooler>();
  // Built with the default clock rather than the fake one.
  auto cache = NewCachedSpool(inner, 10000ms);
  EXPECT_TRUE(IsCachedSpool(cache.get()));
  EXPECT_FALSE(IsCachedSpool(inner.get()));
  inner->Script(printers({"A"}));
  EXPECT_EQ(cache->Printers()->size(), 1u);
}

}  // namespace
}  // namespace rprint
