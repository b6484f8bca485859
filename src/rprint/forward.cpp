#include "rprint/forward.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "base/json_impl.h"
#include "base/log.h"
#include "base/pipe.h"
#include "net/gzip.h"
#include "net/http.h"
#include "net/tcp.h"
#include "rprint/client.h"
#include "rprint/host.h"

namespace rprint {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDialTimeout = std::chrono::seconds(4);
constexpr auto kSpoolerIdle = std::chrono::seconds(120);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(200);
constexpr size_t kReadBuffer = 256 * 1024;
constexpr int64_t kMaxReplyBytes = 1 << 20;

// The spooler's connection: each read may wait at most 120 s for data; the
// job as a whole has no limit.
class idleReader : public base::Reader {
 public:
  explicit idleReader(net::Conn& c) : c_(c) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    c_.SetReadDeadline(Clock::now() + kSpoolerIdle);
    return c_.Read(buf, n);
  }

 private:
  net::Conn& c_;
};

// A 256 KiB read buffer in front of a reader, so that the first byte can be
// awaited before anything is sent.
class bufferedReader : public base::Reader {
 public:
  explicit bufferedReader(base::Reader& r) : r_(r), buf_(kReadBuffer) {}
  // Waits for at least one byte: false at the end of the data (or an error,
  // kept in err).
  bool Fill(base::Error& err) {
    if (pos_ < len_) return true;
    auto n = r_.Read(buf_.data(), buf_.size());
    if (!n) {
      err = n.error();
      return false;
    }
    pos_ = 0;
    len_ = *n;
    return len_ > 0;
  }
  base::Result<size_t> Read(char* out, size_t n) override {
    if (pos_ == len_) {
      // Large reads go straight through.
      if (n >= buf_.size()) return r_.Read(out, n);
      base::Error err;
      if (!Fill(err)) {
        if (!err.Message().empty()) return base::Fail(err);
        return size_t{0};
      }
    }
    size_t k = std::min(n, len_ - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  base::Reader& r_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
};

// Passes writes through and counts their bytes.
class countWriter : public base::Writer {
 public:
  explicit countWriter(base::Writer& w) : w_(w) {}
  base::Status Write(std::string_view data) override {
    TRY(w_.Write(data));
    n += static_cast<int64_t>(data.size());
    return base::Ok();
  }
  std::atomic<int64_t> n{0};

 private:
  base::Writer& w_;
};

// A reset instead of an orderly close: the spooler's port monitor takes it as
// a failed transmission and keeps the job.
void abort(net::Conn& c) { c.Abort(); }

}  // namespace

struct Forwarder::State {
  Remote R;
  std::shared_ptr<Spooler> Spool;
  std::shared_ptr<JobLog> Log;
  std::string From;

  std::mutex mu;
  std::unique_ptr<net::Listener> ln;
  std::string lastGood;
  bool closed = false;

  std::vector<std::string> addrOrder() {
    std::string good;
    {
      std::lock_guard lock(mu);
      good = lastGood;
    }
    std::vector<std::string> out;
    if (!good.empty()) out.push_back(good);
    for (const std::string& a : R.Addrs)
      if (a != good) out.push_back(a);
    return out;
  }

  base::Result<std::pair<std::unique_ptr<net::Conn>, std::string>> dialHost() {
    std::vector<std::string> addrs = addrOrder();
    if (addrs.empty()) return base::Fail("没有共享端地址");
    base::Error last;
    for (const std::string& a : addrs) {
      auto c = net::Dial(a, static_cast<int>(R.Port), kDialTimeout);
      if (c) {
        std::lock_guard lock(mu);
        lastGood = a;
        return std::make_pair(std::move(*c), a);
      }
      last = c.error();
    }
    return base::Fail(last);
  }

  base::Result<PrintResult> post(std::unique_ptr<net::Conn> host, const std::string& addr, const std::string& doc,
                                 base::Reader& data, JobRecord& rec) {
    base::Pipe pipe;
    base::Pipe::WriteEnd pipe_in(pipe);
    base::Pipe::ReadEnd pipe_out(pipe);
    countWriter counted(pipe_in);
    int64_t bytes = 0;

    std::thread compressor([&] {
      net::GzipWriter gz(counted);
      std::vector<char> buf(kReadBuffer);
      std::optional<base::Error> err;
      for (;;) {
        auto n = data.Read(buf.data(), buf.size());
        if (!n) {
          err = n.error();
          break;
        }
        if (*n == 0) break;
        bytes += static_cast<int64_t>(*n);
        if (auto st = gz.Write(std::string_view(buf.data(), *n)); !st) {
          err = st.error();
          break;
        }
      }
      if (!err) {
        if (auto st = gz.Close(); !st) err = st.error();
      }
      pipe.CloseWrite(err);
    });
    auto finish_compressor = [&](base::Error why) {
      pipe.CloseRead(std::move(why));
      if (compressor.joinable()) compressor.join();
      rec.Bytes = bytes;
      rec.Wire = counted.n;
    };

    bool pdf = R.Mode == "pdf";
    net::Values q;
    q.Set("printer", R.Printer);
    q.Set("doc", doc);
    q.Set("from", From);
    net::ClientRequest req;
    req.Method = "POST";
    req.URL = HostURL(addr, R.Port, std::string(pdf ? "/v1/print-pdf" : "/v1/print") + "?" + q.Encode());
    req.Headers.Set("Content-Type", pdf ? "application/pdf" : "application/octet-stream");
    if (!R.Key.empty()) req.Headers.Set("X-VelaPrint-Key", R.Key);
    req.Body = &pipe_out;
    req.CloseBody = [&pipe] { pipe.CloseRead(base::Error("共享端已回复")); };

    // One request over the connection made before the first byte was
    // awaited; no time limit on the exchange.
    auto resp = net::DoOn(std::move(host), req, std::chrono::milliseconds(0));
    if (!resp) {
      finish_compressor(resp.error());
      return base::Failf("传给共享端「%s」中断: %w", R.HostName, resp.error());
    }
    // The host may answer before it took the whole job; the compressor stops.
    finish_compressor(base::Error("共享端已回复"));
    int status = (*resp)->Status;
    auto body = net::ReadAll((*resp)->Body(), kMaxReplyBytes);
    PrintResult result;
    if (!body || !base::json::Decode(*body, result)) return base::Failf("共享端返回 HTTP %d", status);
    if (!result.OK && result.Error.empty()) result.Error = base::Format("共享端返回 HTTP %d", status);
    return result;
  }

  void handle(std::unique_ptr<net::Conn> spooler) {
    auto start = Clock::now();
    JobRecord rec;
    rec.Dir = "out";
    rec.Printer = R.LocalName;
    rec.Peer = R.HostName;
    if (Spool) rec.Doc = Spool->CurrentDoc(R.QueueName()).first;

    auto finish = [&](const base::Error* err) {
      rec.Millis = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (err) {
        rec.Error = err->Message();
      } else {
        rec.OK = true;
      }
      if (Log && (rec.Bytes > 0 || err)) Log->Add(rec);
    };

    // The host first: when it can't be reached the job is refused before a
    // byte is taken, and stays in the local queue.
    auto host = dialHost();
    if (!host) {
      abort(*spooler);
      base::Logf("远程打印 %s: 连不上共享端 %s: %v", R.LocalName, R.HostName, host.error());
      base::Error e = base::Errorf("连不上共享端「%s」，作业留在本机队列，稍后自动重试", R.HostName);
      finish(&e);
      return;
    }
    auto [host_conn, addr] = std::move(*host);

    idleReader idle(*spooler);
    bufferedReader data(idle);
    base::Error first_err;
    if (!data.Fill(first_err)) {
      // Opened and closed without data (or silent): no job.
      host_conn->Close();
      spooler->Close();
      return;
    }

    auto result = post(std::move(host_conn), addr, rec.Doc, data, rec);
    if (!result) {
      abort(*spooler);
      base::Logf("远程打印 %s: %v", R.LocalName, result.error());
      finish(&result.error());
      return;
    }
    spooler->Close();
    if (result->OK) {
      finish(nullptr);
    } else {
      base::Error e(result->Error);
      finish(&e);
    }
  }

  void serve(net::Listener* ln) {
    for (;;) {
      auto c = ln->Accept();
      if (c) {
        std::shared_ptr<State> self = selfRef.lock();
        if (!self) return;
        // Each job runs on to its end, also after Stop.
        std::thread([self, conn = std::move(*c)]() mutable { self->handle(std::move(conn)); }).detach();
        continue;
      }
      {
        std::lock_guard lock(mu);
        if (closed) return;
      }
      std::this_thread::sleep_for(kAcceptBackoff);
    }
  }

  std::weak_ptr<State> selfRef;
};

Forwarder::Forwarder(const ForwarderParams& p) : s_(std::make_shared<State>()) {
  s_->R = p.Remote;
  s_->Spool = p.Spool;
  s_->Log = p.Log;
  s_->From = p.Name;
  s_->selfRef = s_;
}

Forwarder::~Forwarder() { Stop(); }

base::Status Forwarder::Start() {
  auto ln = net::Listen("127.0.0.1", static_cast<int>(s_->R.LocalPort));
  if (!ln) return base::Failf("本机端口 %d 被占用: %w", s_->R.LocalPort, ln.error());
  net::Listener* raw = ln->get();
  {
    std::lock_guard lock(s_->mu);
    s_->ln = std::move(*ln);
  }
  accept_ = std::thread([s = s_, raw] { s->serve(raw); });
  return base::Ok();
}

void Forwarder::Stop() {
  std::unique_ptr<net::Listener> ln;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    ln = std::move(s_->ln);
  }
  if (ln) ln->Close();
  if (accept_.joinable()) accept_.join();
}

std::string Forwarder::LastGood() {
  std::lock_guard lock(s_->mu);
  return s_->lastGood;
}

}  // namespace rprint
