/*
 * Tests the TCP layer: listening, dialing, read deadlines, abortive and orderly closes, Shutdown
 * and Close waking blocked calls, and the address helpers. connectedPair makes a listener on a
 * free port plus one connected client and server. It accepts on a helper thread while the main
 * thread dials. Errors are told apart by identity: ErrTimeout for a passed deadline and ErrClosed
 * after a local shutdown or close.
 */
#include "net/tcp.h"

#include <gtest/gtest.h>

#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace std::chrono_literals;

namespace {

// Keeps the listener alive together with both ends of one connection.
struct Pair {
  std::unique_ptr<net::Listener> ln;
  std::unique_ptr<net::Conn> client, server;
};

Pair connectedPair(const std::string& ip = "127.0.0.1") {
  Pair p;
  p.ln = *net::Listen(ip, 0);
  // Accept runs on its own thread while this thread dials, and join makes sure p.server is set
  // before p is returned.
  std::thread t([&] { p.server = *p.ln->Accept(); });
  p.client = *net::Dial(ip, p.ln->Port(), 2s);
  t.join();
  return p;
}

TEST(TcpTest, ReadDeadlinePasses) {
  Pair p = connectedPair();
  auto start = net::Clock::now();
  // Nothing has been sent, so the read must fail with ErrTimeout no earlier than the 200 ms
  // deadline, allowing 10 ms slack.
  p.client->SetReadDeadline(start + 200ms);
  char buf[16];
  auto r = p.client->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::ErrTimeout)) << r.error().Message();
  EXPECT_GE(net::Clock::now() - start, 190ms);
  // Data that arrives after a cleared deadline is read normally.
  p.client->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(p.server->Write("hi"));
  auto n = p.client->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hi");
}

bool underWine() {
#ifdef _WIN32
  // Wine is detected by the wine_get_version export in ntdll; other platforms are never treated as
  // Wine.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

TEST(TcpTest, AbortSendsReset) {
  // Wine closes such a socket with an orderly end; Windows itself resets it.
  if (underWine()) GTEST_SKIP() << "Wine sends no reset for a zero-linger close";
  Pair p = connectedPair();
  // Abort closes the connection with a reset, so the peer's read must fail rather than return 0.
  p.client->Abort();
  char buf[16];
  p.server->SetReadDeadline(net::Clock::now() + 5s);
  auto r = p.server->Read(buf, sizeof buf);
  // A reset is an error; an orderly close would read as 0 bytes.
  ASSERT_FALSE(r) << "read " << *r << " bytes";
  // The 5 s deadline only bounds the test; a timeout here would mean no reset arrived.
  EXPECT_FALSE(r.error().Is(net::ErrTimeout));
}

TEST(TcpTest, OrderlyCloseReadsAsEnd) {
  Pair p = connectedPair();
  // Destroying the client closes it normally, so the server reads 0 bytes.
  p.client.reset();
  char buf[16];
  p.server->SetReadDeadline(net::Clock::now() + 5s);
  auto r = p.server->Read(buf, sizeof buf);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 0u);
}

TEST(TcpTest, ShutdownWakesBlockedReadAndWrite) {
  Pair p = connectedPair();
  std::optional<base::Result<size_t>> got;
  std::thread reader([&] {
    char buf[16];
    got = p.server->Read(buf, sizeof buf);
  });
  // A writer blocked because its peer does not read.
  std::optional<base::Status> wrote;
  std::thread writer([&] {
    // The 64 MiB write outgrows the socket buffers while the peer never reads, so Write blocks.
    std::string big(64 << 20, 'x');
    wrote = p.server->Write(big);
  });
  std::this_thread::sleep_for(300ms);
  auto start = net::Clock::now();
  // Shutdown must wake the blocked read and write within 2 s. The read fails with ErrClosed and
  // the write fails as well.
  p.server->Shutdown();
  reader.join();
  writer.join();
  EXPECT_LT(net::Clock::now() - start, 2s);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(net::ErrClosed));
  ASSERT_FALSE(*wrote);
}

TEST(TcpTest, ListenAllServesIPv4AsPlainAddress) {
  // An empty host listens on all addresses. An IPv4 peer is still reported as a plain 127.0.0.1.
  auto ln = net::Listen("", 0);
  ASSERT_TRUE(ln) << ln.error().Message();
  std::unique_ptr<net::Conn> s;
  std::thread t([&] { s = *(*ln)->Accept(); });
  auto c = net::Dial("127.0.0.1", (*ln)->Port(), 2s);
  ASSERT_TRUE(c) << c.error().Message();
  t.join();
  EXPECT_EQ(s->RemoteIP(), "127.0.0.1");
  EXPECT_EQ((*c)->RemoteAddr(), "127.0.0.1:" + std::to_string((*ln)->Port()));
}

TEST(TcpTest, CloseWakesAccept) {
  auto ln = *net::Listen("127.0.0.1", 0);
  std::optional<base::Result<std::unique_ptr<net::Conn>>> r;
  std::thread t([&] { r = ln->Accept(); });
  std::this_thread::sleep_for(100ms);
  auto start = net::Clock::now();
  // Close must wake the Accept blocked on the other thread, which then fails with ErrClosed.
  ln->Close();
  t.join();
  EXPECT_LT(net::Clock::now() - start, 2s);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().Is(net::ErrClosed));
}

TEST(TcpTest, DialRefusedFailsWithMessage) {
  auto ln = *net::Listen("127.0.0.1", 0);
  int port = ln->Port();
  // Closing the listener leaves a port with nothing listening, so the dial is refused. The error
  // text must name the address.
  ln.reset();
  auto c = net::Dial("127.0.0.1", port, 2s);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("127.0.0.1:" + std::to_string(port)), std::string::npos);
}

TEST(TcpTest, AddressTexts) {
  struct {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"1.2.3.4:80", true, "1.2.3.4", "80"},
      {"[fe80::1]:9640", true, "fe80::1", "9640"},
      {"fe80::1:9640", false, "", ""},
      {"nohost", false, "", ""},
  };
  // An IPv6 host needs brackets to mark off the port. Without them the split fails, as it does for
  // text with no port at all.
  for (const auto& c : cases) {
    std::string h, p;
    EXPECT_EQ(net::SplitHostPort(c.in, h, p), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
  }
  // JoinHostPort puts brackets around IPv6 hosts only.
  EXPECT_EQ(net::JoinHostPort("fe80::5", 9640), "[fe80::5]:9640");
  EXPECT_EQ(net::JoinHostPort("10.0.0.1", 9640), "10.0.0.1:9640");
  // An IPv4-mapped IPv6 address counts as IPv4 and ::1 does not. An out-of-range octet and empty
  // text give no address.
  EXPECT_TRUE(net::ParseIP("::ffff:192.168.1.5")->Is4());
  EXPECT_TRUE(net::ParseIP("192.168.1.5")->Is4());
  EXPECT_FALSE(net::ParseIP("::1")->Is4());
  EXPECT_FALSE(net::ParseIP("300.1.1.1"));
  EXPECT_FALSE(net::ParseIP(""));
}

}  // namespace
