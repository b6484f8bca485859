/*
 * Tests the HTTP server and client over loopback. TestServer listens on a system-chosen port and
 * starts a net::Server with a Mux of handlers. Clients use Do or DoOn with a deadline, or send raw
 * bytes through RawExchange and Dial. EndlessReader and PatternReader stand in for bodies: one
 * produces data until closed, the other a fixed pattern followed by an end or an error. The tests
 * cover routing, keep-alive, streaming both ways, early replies, deadlines, Close and badly
 * behaved clients.
 */
#include "net/http.h"
#include "support/testenv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/event.h"

using namespace std::chrono_literals;

namespace {

// A server on a loopback port with the given routes.
struct TestServer {
  // Port 0 lets the system choose a free port, which is read back before the listener is handed to
  // Start.
  explicit TestServer(net::Mux mux, net::ServerOptions opts = {}) : srv(std::move(mux), opts) {
    auto ln = net::Listen("127.0.0.1", 0);
    EXPECT_TRUE(ln);
    port = (*ln)->Port();
    srv.Start(std::move(*ln));
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  net::Server srv;
  int port = 0;
};

// Sends a GET and reads the whole body. The timeout given to Do also bounds reading the reply, as
// OverallDeadlineCoversTheReply shows.
base::Result<std::pair<int, std::string>> get(const std::string& url, std::chrono::milliseconds timeout = 10s) {
  net::ClientRequest req;
  req.URL = url;
  auto resp = TRY(net::Do(req, timeout));
  std::string body = TRY(net::ReadAll(resp->Body()));
  return std::make_pair(resp->Status, body);
}

// Endless data until closed (like a pipe whose writer never ends).
class EndlessReader : public base::Reader {
 public:
  // Sleeps 1 ms per call and fills up to 8192 bytes with 'z', so sending goes on until another
  // thread sets closed. Both fields are atomic because they are touched across threads.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (closed) return base::Fail("管道已关闭");
    std::this_thread::sleep_for(1ms);
    std::fill(buf, buf + std::min<size_t>(n, 8192), 'z');
    sent += std::min<size_t>(n, 8192);
    return std::min<size_t>(n, 8192);
  }
  std::atomic<bool> closed{false};
  std::atomic<int64_t> sent{0};
};

// n bytes of a pattern, then the end (or an error when fail is set).
class PatternReader : public base::Reader {
 public:
  PatternReader(int64_t n, bool fail = false) : left_(n), fail_(fail) {}
  // Each call returns at most left_ bytes. Byte i of the whole stream is 'a' + i mod 26, because
  // pos_ carries over between calls. Two readers of the same size therefore give identical bytes,
  // however their reads are split.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) {
      // With fail_ set, running out of data gives an error instead of a 0-byte read.
      if (fail_) return base::Fail("打印队列不再送数据");
      return size_t{0};
    }
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    for (size_t i = 0; i < k; i++) buf[i] = static_cast<char>('a' + (pos_ + i) % 26);
    pos_ += k;
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t left_;
  bool fail_;
  int64_t pos_ = 0;
};

net::Mux basicMux() {
  net::Mux mux;
  mux.Handle("/hello", [](net::ResponseWriter& w, net::Request& r) {
    w.Headers().Set("Content-Type", "text/plain");
    // The handler looks up the header in lower case while the client sends X-VelaPrint-Key, so
    // header lookup must ignore case.
    w.Headers().Set("X-Echo", r.Headers.Get("x-velaprint-key"));
    (void)w.Write("hello " + r.Query("name") + " from " + r.RemoteIP);
  });
  mux.Handle("/count", [](net::ResponseWriter& w, net::Request& r) {
    char buf[65536];
    int64_t n = 0;
    for (;;) {
      // Counts body bytes until a 0-byte read. On a read error it replies 400 with the error text.
      auto k = r.Body().Read(buf, sizeof buf);
      if (!k) {
        w.WriteHeader(400);
        (void)w.Write(k.error().Message());
        return;
      }
      if (*k == 0) break;
      n += static_cast<int64_t>(*k);
    }
    (void)w.Write(std::to_string(n));
  });
  mux.Handle("/big", [](net::ResponseWriter& w, net::Request& r) {
    int64_t n = std::stoll(r.Query("n"));
    // Streams n pattern bytes through Copy without building the reply in memory.
    PatternReader src(n);
    (void)net::Copy(w, src);
  });
  mux.Handle("/deny", [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(401);
    (void)w.Write("{\"ok\":false}\n");
  });
  // Writing only a 204 status must give an empty body.
  mux.Handle("/none", [](net::ResponseWriter& w, net::Request&) { w.WriteHeader(204); });
  return mux;
}

TEST(HttpTest, RoutesExactPathsAndQueries) {
  TestServer s(basicMux());
  net::ClientRequest req;
  // + decodes to a space and the percent escapes to UTF-8 text, which the handler echoes back.
  req.URL = s.url("/hello?name=%E5%8A%9E%E5%85%AC+A");
  req.Headers.Set("X-VelaPrint-Key", "k1");
  auto resp = net::Do(req, 5s);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->Status, 200);
  EXPECT_EQ((*resp)->Headers.Get("x-echo"), "k1");
  EXPECT_EQ(*net::ReadAll((*resp)->Body()), "hello 办公 A from 127.0.0.1");

  // Routes match exactly: the root, a trailing slash, a different case and unknown paths all get
  // 404 with the fixed text.
  for (const char* path : {"/", "/hello/", "/HELLO", "/nothing"}) {
    auto r = get(s.url(path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 404) << path;
    EXPECT_EQ(r->second, "404 page not found\n");
  }
  auto none = get(s.url("/none"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, 204);
  EXPECT_EQ(none->second, "");
}

TEST(HttpTest, KeepAliveCarriesSeveralRequests) {
  TestServer s(basicMux());
  // Two requests are sent in one write on one connection. The second asks the server to close
  // after its reply.
  std::string two =
      "GET /hello?name=a HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /hello?name=b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string out = testsupport::RawExchange(s.port, two);
  EXPECT_NE(out.find("hello a"), std::string::npos) << out;
  EXPECT_NE(out.find("hello b"), std::string::npos) << out;
}

TEST(HttpTest, StreamsBodiesBothWays) {
  TestServer s(basicMux());
  // A chunked upload of 20 MB from a Reader.
  PatternReader src(20 << 20);
  net::ClientRequest req;
  req.Method = "POST";
  req.URL = s.url("/count");
  // req.Body only points at src, so src must outlive the call to Do.
  req.Body = &src;
  auto resp = net::Do(req, 30s);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(*net::ReadAll((*resp)->Body()), std::to_string(20 << 20));

  // A long reply read as a stream, checked byte by byte.
  net::ClientRequest big;
  // The reply is 30 << 20 = 31,457,280 bytes. It is read in slices of up to 40000 bytes, each
  // compared with the same number of bytes from a second PatternReader.
  big.URL = s.url("/big?n=" + std::to_string(30 << 20));
  auto r2 = net::Do(big, 30s);
  ASSERT_TRUE(r2);
  PatternReader want(30 << 20);
  char a[40000], b[40000];
  int64_t total = 0;
  for (;;) {
    auto k = (*r2)->Body().Read(a, sizeof a);
    ASSERT_TRUE(k) << k.error().Message();
    if (*k == 0) break;
    ASSERT_EQ(*want.Read(b, *k), *k);
    ASSERT_EQ(std::string_view(a, *k), std::string_view(b, *k)) << "at " << total;
    total += static_cast<int64_t>(*k);
  }
  EXPECT_EQ(total, 30 << 20);
}

TEST(HttpTest, ReplyArrivesWhileBodyStillBeingSent) {
  TestServer s(basicMux());
  EndlessReader src;
  net::ClientRequest req;
  req.Method = "POST";
  // /deny answers 401 without reading the body, so Do must return the reply while src is still
  // producing data.
  req.URL = s.url("/deny");
  req.Body = &src;
  // CloseBody stops the body source. It must have run once the response is released below.
  req.CloseBody = [&] { src.closed = true; };
  auto resp = net::Do(req, 10s);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->Status, 401);
  EXPECT_EQ(*net::ReadAll((*resp)->Body()), "{\"ok\":false}\n");
  resp->reset();
  EXPECT_TRUE(src.closed);
}

TEST(HttpTest, FailingBodyBreaksTheRequestOff) {
  std::optional<std::string> serverSaw;
  base::Event seen;
  net::Mux mux;
  // Records whether the body arrived whole or with an error, then sets seen so the test can wait
  // for the handler.
  mux.Handle("/up", [&](net::ResponseWriter& w, net::Request& r) {
    auto all = net::ReadAll(r.Body());
    serverSaw = all ? "complete" : all.error().Message();
    seen.Set();
    w.WriteHeader(400);
  });
  TestServer s(std::move(mux));
  // Sends 1 MiB of pattern, then fails instead of ending.
  PatternReader src(1 << 20, /*fail=*/true);
  net::ClientRequest req;
  req.Method = "POST";
  req.URL = s.url("/up");
  req.Body = &src;
  auto resp = net::Do(req, 10s);
  ASSERT_FALSE(resp);
  // Do reports the body source's own error text.
  EXPECT_EQ(resp.error().Message(), "打印队列不再送数据");
  ASSERT_TRUE(seen.WaitFor(5s));
  // The server must not take the broken upload for a complete body.
  EXPECT_NE(*serverSaw, "complete");
}

TEST(HttpTest, OverallDeadlineCoversTheReply) {
  base::Event release;
  net::Mux mux;
  mux.Handle("/slow", [&](net::ResponseWriter& w, net::Request&) {
    (void)w.Write(std::string(20000, 'x'));  // header and a first part go out
    // Keeps the reply open for up to 10 s after its first part.
    release.WaitFor(10s);
  });
  TestServer s(std::move(mux));
  auto start = net::Clock::now();
  // The 500 ms deadline also covers reading the body, so get fails with ErrTimeout even though the
  // header arrived. release then lets the handler finish.
  auto r = get(s.url("/slow"), 500ms);
  release.Set();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::ErrTimeout)) << r.error().Message();
  EXPECT_LT(net::Clock::now() - start, 3s);
}

TEST(HttpTest, RequestOverCallersConnection) {
  TestServer s(basicMux());
  auto conn = net::Dial("127.0.0.1", s.port, 2s);
  ASSERT_TRUE(conn);
  net::ClientRequest req;
  req.URL = "http://printer-host.invalid:9640/hello?name=x";  // the connection decides, not the URL
  auto resp = net::DoOn(std::move(*conn), req, 5s);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(*net::ReadAll((*resp)->Body()), "hello x from 127.0.0.1");
}

TEST(HttpTest, CloseCutsUploadsAndReturnsAtOnce) {
  std::optional<std::string> handlerErr;
  base::Event started, ended;
  net::Mux mux;
  mux.Handle("/count", [&](net::ResponseWriter& w, net::Request& r) {
    started.Set();
    // Copies the body into a throwaway StringWriter. With an endless upload this returns only when
    // the connection is cut.
    auto all = net::Copy(*std::make_unique<base::StringWriter>(), r.Body());
    handlerErr = all ? "" : all.error().Message();
    ended.Set();
  });
  auto s = std::make_unique<TestServer>(std::move(mux));
  EndlessReader src;
  std::thread client([&] {
    net::ClientRequest req;
    req.Method = "POST";
    req.URL = s->url("/count");
    req.Body = &src;
    req.CloseBody = [&] { src.closed = true; };
    auto resp = net::Do(req, 20s);
    EXPECT_FALSE(resp);
  });
  // Waits until the handler is inside its copy, then another 200 ms so the upload is flowing.
  ASSERT_TRUE(started.WaitFor(5s));
  std::this_thread::sleep_for(200ms);
  auto t0 = net::Clock::now();
  // Close must cut the live upload and return within 2 s. By then the handler must have ended with
  // an error.
  s->srv.Close();
  EXPECT_LT(net::Clock::now() - t0, 2s);
  ASSERT_TRUE(ended.IsSet());
  EXPECT_FALSE(handlerErr->empty());
  client.join();
  // Once Close has returned and the client thread has ended, no connections may remain counted.
  EXPECT_EQ(s->srv.Connections(), 0u);
}

TEST(HttpTest, BadClientsDoNotDisturbOthers) {
  net::ServerOptions opts;
  // Short header and idle limits make the cutoff of slow clients show within about a second.
  opts.HeaderTimeout = 400ms;
  opts.IdleTimeout = 400ms;
  TestServer s(basicMux(), opts);

  // A client that never reads a long reply.
  auto stuck = *net::Dial("127.0.0.1", s.port, 2s);
  // Requests 200,000,000 bytes and never reads them, so the server's writes to this connection
  // stall.
  ASSERT_TRUE(stuck->Write("GET /big?n=200000000 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // A header that trickles in and never ends.
  auto slow = *net::Dial("127.0.0.1", s.port, 2s);
  ASSERT_TRUE(slow->Write("GET /hello HTTP/1.1\r\n"));

  // A 2 MiB header line must be refused with 431 while the other two clients are still stuck.
  std::string oversized = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  EXPECT_EQ(testsupport::RawExchange(s.port, oversized).rfind("HTTP/1.1 431", 0), 0u);
  // Bytes that are not HTTP get a 400 reply.
  EXPECT_EQ(testsupport::RawExchange(s.port, "\x16\x03\x01 garbage\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);

  // A normal request still succeeds alongside the stuck and the slow connection.
  auto ok = get(s.url("/hello?name=n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, 200);

  // The trickling header is cut off after its deadline, the idle one too.
  auto t0 = net::Clock::now();
  // Adds a header line every 100 ms for up to about 1 s. The 400 ms header deadline must still cut
  // the connection, and a write that fails ends the loop early.
  for (int i = 0; i < 10; i++) {
    if (!slow->Write("X-More: 1\r\n")) break;
    std::this_thread::sleep_for(100ms);
  }
  slow->SetReadDeadline(net::Clock::now() + 3s);
  char buf[256];
  auto r = slow->Read(buf, sizeof buf);
  // The cut appears as an error or an end of stream, well before the 3 s read deadline.
  EXPECT_TRUE(!r || *r == 0);
  EXPECT_LT(net::Clock::now() - t0, 3s);

  auto t1 = net::Clock::now();
  s.srv.Close();  // also ends the connection stuck in its reply
  EXPECT_LT(net::Clock::now() - t1, 2s);
}

TEST(HttpTest, IdleKeepAliveEnds) {
  net::ServerOptions opts;
  opts.IdleTimeout = 300ms;
  TestServer s(basicMux(), opts);
  auto c = *net::Dial("127.0.0.1", s.port, 2s);
  // After one reply the server keeps the connection open until the 300 ms idle limit ends it. The
  // loop therefore finishes no sooner than about 250 ms.
  ASSERT_TRUE(c->Write("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  c->SetReadDeadline(net::Clock::now() + 5s);
  std::string out;
  char buf[4096];
  auto t0 = net::Clock::now();
  for (;;) {
    auto r = c->Read(buf, sizeof buf);
    if (!r || *r == 0) break;
    out.append(buf, *r);
  }
  EXPECT_NE(out.find("hello"), std::string::npos);
  EXPECT_GE(net::Clock::now() - t0, 250ms);
  EXPECT_LT(net::Clock::now() - t0, 3s);
}

TEST(HttpTest, QueryTexts) {
  // Spaces become + and non-ASCII text is percent-escaped as UTF-8.
  EXPECT_EQ(net::QueryEscape("HP LaserJet 办公"), "HP+LaserJet+%E5%8A%9E%E5%85%AC");
  net::Values v;
  v.Set("printer", "A B");
  v.Set("doc", "x&y=z");
  v.Set("from", "");
  // Encode sorts keys and escapes & and =. An empty value is still written, as from=.
  EXPECT_EQ(v.Encode(), "doc=x%26y%3Dz&from=&printer=A+B");
  // Get returns the first of repeated values. A key without = gives an empty value, the same as a
  // missing key.
  auto p = net::Values::Parse("printer=a&printer=b&doc=%E6%96%87+1&flag");
  EXPECT_EQ(p.Get("printer"), "a");
  EXPECT_EQ(p.Get("doc"), "文 1");
  EXPECT_EQ(p.Get("flag"), "");
  EXPECT_EQ(p.Get("missing"), "");
}

}  // namespace
