// The access rule end to end: a host in this process's own namespace, and
// clients in namespaces of their own, one holding a documentation address
// (not allowed) and one a private address (allowed).
#include <gtest/gtest.h>

#include "base/format.h"
#include "net/http.h"
#include "support/netns_posix.h"
#include "testhost.h"

using namespace std::chrono_literals;

namespace {

// ok is false only when the request itself failed; error then holds the message and the other
// fields stay empty.
struct Reply {
  bool ok = false;
  int status = 0;
  std::string type, body, error;
};

Reply get(const std::string& url) {
  net::ClientRequest req;
  req.URL = url;
  Reply r;
  auto resp = net::Do(req, 10s);
  if (!resp) {
    r.error = resp.error().Message();
    return r;
  }
  r.ok = true;
  r.status = (*resp)->Status;
  r.type = (*resp)->Headers.Get("Content-Type");
  auto body = net::ReadAll((*resp)->Body());
  // A body that fails to read becomes "<broken>", so the body checks fail instead of the test
  // crashing.
  r.body = body ? *body : "<broken>";
  return r;
}

TEST(HostAccess, PublicPeerRefusedPrivatePeerServed) {
  SKIP_WITHOUT_NETNS();
  testsupport::NetLab lab;
  auto outside = lab.AddNS();
  auto inside = lab.AddNS();
  ASSERT_TRUE(outside && inside);
  // Root-side addresses differ between test processes that run at once.
  int s = lab.Slot();
  std::string host_pub = base::Format("203.0.113.%d", 4 * s + 1);
  std::string peer_pub = base::Format("203.0.113.%d", 4 * s + 2);
  std::string host_lan = base::Format("10.250.%d.1", 100 + s);
  std::string peer_lan = base::Format("10.250.%d.2", 100 + s);
  // nullptr puts this end in the test process's own namespace, where the host listens.
  auto l1 = lab.Veth(nullptr, host_pub + "/30", *outside, peer_pub + "/30");
  ASSERT_TRUE(l1) << l1.error().Message();
  auto l2 = lab.Veth(nullptr, host_lan + "/24", *inside, peer_lan + "/24");
  ASSERT_TRUE(l2) << l2.error().Message();

  netnstest::TestHost h("PC-1", "");
  // Binds port 0 to learn a free port, then releases it so the host can bind it.
  auto probe = net::Listen("127.0.0.1", 0);
  ASSERT_TRUE(probe);
  int port = (*probe)->Port();
  probe->reset();
  auto st = h.host->Start(port);
  ASSERT_TRUE(st) << st.error().Message();

  // Unknown paths get the same 403 as real ones, which shows the address check runs before any
  // routing.
  for (const char* path : {"/v1/info", "/v1/print", "/nowhere"}) {
    Reply r;
    ASSERT_TRUE((*outside)->Run([&] { r = get(base::Format("http://%s:%d%s", host_pub, port, path)); }));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.type, "text/plain; charset=utf-8") << path;
    EXPECT_EQ(r.body, "只接受 ZeroTier 或局域网内的连接\n") << path;
  }

  Reply r;
  ASSERT_TRUE((*inside)->Run([&] { r = get(base::Format("http://%s:%d/v1/info", host_lan, port)); }));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  // rfind(…, 0) == 0 checks that the JSON begins with the host's name field.
  EXPECT_EQ(r.body.rfind("{\"name\":\"PC-1\",", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("\"authorized\":true"), std::string::npos) << r.body;
}

}  // namespace
