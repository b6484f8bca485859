/*
 * Tests the client side: building host URLs, fetching and checking a host's info, and downloading
 * a driver package that is unpacked into a fresh folder under the drivers directory. FakeHost
 * serves /v1/info and /v1/driver from one handler, which replays a Reply set under its mutex and
 * records the target, printer query and key header of the last request. zipOf builds archives with
 * the project's zip writer, and markSymlink patches one entry into a Unix symlink. tree and made
 * list what a download left behind, so each test can check what a failure created.
 */
#include "rprint/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/fileio.h"
#include "base/random.h"
#include "net/http.h"
#include "net/zip.h"
#include "rprint/manage.h"
#include "support/testenv.h"

using namespace std::chrono_literals;

namespace rprint {
namespace {

namespace fs = std::filesystem;

// The desktop hands DownloadDriver to InstallDriver as it is.
static_assert(std::is_convertible_v<decltype(&DownloadDriver), DriverDownload>);

// A stand-in host whose /v1/info and /v1/driver replies the test sets.
struct FakeHost {
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool abortAfterBody = false;  // break the reply off after body
    std::chrono::milliseconds delay{0};
  };
  FakeHost() {
    net::Mux mux;
    auto serve = [this](net::ResponseWriter& w, net::Request& r) {
      Reply rep;
      {
        std::lock_guard lock(mu);
        rep = reply;
        lastTarget = r.Target;
        lastPrinter = r.Query("printer");
        lastKey = r.Headers.Has("X-VelaPrint-Key") ? r.Headers.Get("X-VelaPrint-Key") : "<none>";
      }
      if (rep.delay.count()) std::this_thread::sleep_for(rep.delay);
      for (const auto& [k, v] : rep.headers) w.Headers().Set(k, v);
      w.WriteHeader(rep.status);
      (void)w.Write(rep.body);
      // Breaks the connection after the body, so the client sees the transfer cut off.
      if (rep.abortAfterBody) w.Abort();
    };
    mux.Handle("/v1/info", serve);
    mux.Handle("/v1/driver", serve);
    srv = std::make_unique<net::Server>(std::move(mux));
    // Port 0 lets the system pick a free port, which tests read from port.
    auto ln = net::Listen("127.0.0.1", 0);
    port = (*ln)->Port();
    srv->Start(std::move(*ln));
  }
  ~FakeHost() { srv->Close(); }
  void set(Reply r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
  }
  std::mutex mu;
  Reply reply;
  std::string lastTarget, lastPrinter, lastKey;
  std::unique_ptr<net::Server> srv;
  int port = 0;
};

// A zip archive of the given entries, made by our writer.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  base::StringWriter out;
  net::ZipWriter z(out);
  for (const auto& [name, data] : entries) {
    EXPECT_TRUE(z.Create(name));
    EXPECT_TRUE(z.Write(data));
  }
  EXPECT_TRUE(z.Close());
  // Any writer failure is reported through EXPECT, and the bytes are returned regardless.
  return out.out;
}

// Marks the entry called name as a symbolic link made on Unix, the way
// Info-ZIP stores one: "version made by" system 3, mode 0120777.
void markSymlink(std::string& zip, const std::string& name) {
  // Walks the central directory headers. The name length is at offset 28 (little-endian), the name
  // starts at 46, byte 5 is the "made by" system, and the 4-byte external attributes at 38 carry
  // the Unix mode in their upper 16 bits. Only the first entry with that name is changed.
  const std::string sig("PK\x01\x02", 4);
  for (size_t at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 4)) {
    auto u = [&](size_t off) { return static_cast<unsigned char>(zip[at + off]); };
    size_t len = u(28) | (u(29) << 8);
    if (zip.compare(at + 46, len, name) != 0) continue;
    zip[at + 5] = 3;
    uint32_t attrs = 0120777u << 16;
    for (int i = 0; i < 4; i++) zip[at + 38 + i] = static_cast<char>((attrs >> (8 * i)) & 0xff);
    return;
  }
  ADD_FAILURE() << "no entry " << name;
}

// Every file and folder under dir, relative, "/" between folders, sorted.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Iteration stops at the first error instead of throwing. generic_u8string gives "/" separators
  // on every platform.
  for (auto it = fs::recursive_directory_iterator(base::ToPath(dir), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = base::FromPath(it->path().lexically_relative(base::ToPath(dir)).generic_u8string());
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ClientTest, HostURL) {
  struct {
    const char* addr;
    int64_t port;
    const char* path;
    const char* want;
  } cases[] = {
      {"192.168.1.5", 9640, "/v1/info", "http://192.168.1.5:9640/v1/info"},
      {"fe80::5", 9640, "/v1/info", "http://[fe80::5]:9640/v1/info"},
      {"fe80::1", 9640, "/v1/driver?printer=a+b", "http://[fe80::1]:9640/v1/driver?printer=a+b"},
      {"::1", 19640, "/v1/print", "http://[::1]:19640/v1/print"},
      {"pc-1.lan", 80, "/", "http://pc-1.lan:80/"},
  };
  // IPv6 literals are bracketed. Names and IPv4 addresses are used as given, and the path is
  // appended verbatim.
  for (const auto& c : cases) EXPECT_EQ(HostURL(c.addr, c.port, c.path), c.want);
}

TEST(ClientTest, FetchInfoReadsTheHostsAnswer) {
  FakeHost h;
  h.set({200, {{"Content-Type", "application/json; charset=utf-8"}},
         R"({"NAME":"PC-1","version":"CS1.0.5","needKey":true,"authorized":true,"addrs":["10.0.0.2"],)"
         R"("printers":[{"name":"Lab","driver":"HP","port":"USB001","status":"就绪","online":true,"jobs":1,"default":false}],)"
         R"("pdf":true,"future":{"x":1}})"
         "\n"});
  // The key is sent verbatim, space included. The reply shows that field names match regardless of
  // case (NAME fills Name), that unknown fields are ignored and that a trailing newline is
  // accepted.
  auto info = FetchInfo("127.0.0.1", h.port, "k 1", 10s);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Name, "PC-1");
  EXPECT_TRUE(info->NeedKey && info->Authorized && info->PDF);
  EXPECT_EQ(info->Addrs, std::vector<std::string>{"10.0.0.2"});
  ASSERT_EQ(info->Printers.size(), 1u);
  EXPECT_EQ(info->Printers[0].Jobs, 1);
  EXPECT_EQ(h.lastKey, "k 1");

  // No key: no header at all.
  h.set({200, {}, R"({"name":"PC-1","printers":null})"});
  info = FetchInfo("127.0.0.1", h.port, "", 10s);
  ASSERT_TRUE(info);
  EXPECT_EQ(h.lastKey, "<none>");
  // A null printers array reads as empty, and a missing authorized field reads as false.
  EXPECT_TRUE(info->Printers.empty());
  EXPECT_FALSE(info->Authorized);
}

TEST(ClientTest, FetchInfoFailures) {
  FakeHost h;
  struct {
    const char* name;
    FakeHost::Reply reply;
    std::string want;
  } cases[] = {
      {"401", {401, {}, "{\"ok\":false,\"job\":0,\"error\":\"访问口令不对\"}\n"}, "共享端返回 HTTP 401"},
      {"500", {500, {}, "{\"error\":\"读取打印机列表失败\"}\n"}, "共享端返回 HTTP 500"},
      {"html", {200, {{"Content-Type", "text/html"}}, "<!doctype html><html><body>router</body></html>"},
       "对方不是 Vela远程打印 共享端"},
      {"null", {200, {}, "null"}, "对方不是 Vela远程打印 共享端"},
      {"array", {200, {}, "[1,2]"}, "对方不是 Vela远程打印 共享端"},
      {"empty", {200, {}, ""}, "对方不是 Vela远程打印 共享端"},
      {"wrong type", {200, {}, R"({"name":"x","needKey":"yes"})"}, "对方不是 Vela远程打印 共享端"},
      {"huge", {200, {}, "{\"name\":\"" + std::string(5 << 20, 'x') + "\"}"}, "对方不是 Vela远程打印 共享端"},
  };
  for (const auto& c : cases) {
    h.set(c.reply);
    auto info = FetchInfo("127.0.0.1", h.port, "", 10s);
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().Message(), c.want) << c.name;
  }
}

TEST(ClientTest, FetchInfoTimeLimitCoversTheWholeExchange) {
  // A peer that accepts and never answers.
  auto ln = *net::Listen("127.0.0.1", 0);
  int port = ln->Port();
  auto t0 = std::chrono::steady_clock::now();
  auto info = FetchInfo("127.0.0.1", port, "", 400ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Is(net::ErrTimeout)) << info.error().Message();
  // The limit is 400 ms. The bounds allow for scheduling but rule out waiting for a reply that
  // never comes.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 5s);

  // A reply whose body trickles past the limit.
  FakeHost h;
  // Delays the whole reply by 2 s, so the limit must cover the wait for headers as well as the
  // body read.
  h.set({200, {}, "{}", false, 2000ms});
  t0 = std::chrono::steady_clock::now();
  info = FetchInfo("127.0.0.1", h.port, "", 400ms);
  ASSERT_FALSE(info);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1900ms);

  // Nobody listening: the transport's own error.
  ln.reset();
  info = FetchInfo("127.0.0.1", port, "", 2s);
  ASSERT_FALSE(info);
  EXPECT_FALSE(info.error().Message().empty());
}

TEST(ClientTest, FetchInfoFromManyThreads) {
  FakeHost h;
  h.set({200, {}, R"({"name":"PC-1"})"});
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 32; i++)
    ts.emplace_back([&] {
      auto info = FetchInfo("127.0.0.1", h.port, "", 10s);
      if (info && info->Name == "PC-1") ok++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 32);
}

struct DownloadFixture {
  // tmp is declared before drivers, so it exists when drivers is built from it.
  DownloadFixture() : drivers(tmp.Join("drivers")) {}
  base::Result<std::string> download(const std::string& printer = "HP LaserJet") {
    return DownloadDriver("127.0.0.1", host.port, "s3cret", printer, drivers);
  }
  // The download folders made so far (zip archives included).
  std::vector<std::string> made() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(base::ToPath(drivers), ec); !ec && it != fs::directory_iterator(); ++it)
      out.push_back(base::FromPath(it->path().filename()));
    return out;
  }
  testsupport::TempDir tmp;
  std::string drivers;
  FakeHost host;
};

TEST(ClientTest, DownloadUnpacksThePackage) {
  DownloadFixture f;
  std::string zip = zipOf({{"a.cat", std::string(70000, 'c')},
                           {"amd64/sub/x.dll", std::string(300000, 'd')},
                           {"amd64/zero", ""},
                           {"amd64/hp.inf", "[Version]\r\n"},
                           {"docs/", ""},
                           {"a/../b.txt", "inside"}});
  f.host.set({200, {{"X-VelaPrint-Driver", "HP"}, {"X-VelaPrint-Env", LocalDriverEnv()}, {"X-VelaPrint-Inf", "amd64/hp.inf"}},
              zip});
  auto inf = f.download("HP LaserJet 办公室 (2)");
  ASSERT_TRUE(inf) << inf.error().Message();
  EXPECT_EQ(f.host.lastPrinter, "HP LaserJet 办公室 (2)");
  // Spaces are sent as "+" and non-ASCII bytes as percent-encoded UTF-8.
  EXPECT_NE(f.host.lastTarget.find("printer=HP+LaserJet+%E5%8A%9E"), std::string::npos) << f.host.lastTarget;
  EXPECT_EQ(f.host.lastKey, "s3cret");

  auto folders = f.made();
  ASSERT_EQ(folders.size(), 1u);  // no ".zip" beside it any more
  std::string folder = base::JoinPath(f.drivers, folders[0]);
  // Each download gets its own folder with a 12-character name.
  EXPECT_EQ(folders[0].size(), 12u);
  // The returned path uses the platform's own separator, not the "/" of the header.
  EXPECT_EQ(*inf, base::JoinPath(folder, std::string("amd64") + char(fs::path::preferred_separator) + "hp.inf"));
  EXPECT_EQ(testsupport::ReadAll(*inf), "[Version]\r\n");
  EXPECT_EQ(tree(folder), (std::vector<std::string>{"a.cat", "amd64", "amd64/hp.inf", "amd64/sub", "amd64/sub/x.dll",
                                                    "amd64/zero", "b.txt", "docs"}));
  EXPECT_EQ(testsupport::ReadAll(base::JoinPath(folder, "amd64/sub/x.dll")), std::string(300000, 'd'));

  // Each download gets a folder of its own.
  ASSERT_TRUE(f.download());
  EXPECT_EQ(f.made().size(), 2u);
}

TEST(ClientTest, DriverEnvironment) {
  std::string local = LocalDriverEnv();
  std::string other = local;
  // The same environment with every letter's case flipped, which must still match.
  for (auto& c : other) c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
  struct {
    std::string env;  // "-" for no header
    bool mismatch;
  } cases[] = {{local, false}, {other, false}, {"-", false}, {"Windows NT x86", true}, {"Windows ARM64", true}};
  for (const auto& c : cases) {
    DownloadFixture f;
    FakeHost::Reply r{200, {{"X-VelaPrint-Inf", "x.inf"}}, zipOf({{"x.inf", "[Version]"}})};
    if (c.env != "-") r.headers.push_back({"X-VelaPrint-Env", c.env});
    f.host.set(r);
    auto inf = f.download();
    if (!c.mismatch) {
      EXPECT_TRUE(inf) << c.env << ": " << inf.error().Message();
      continue;
    }
    ASSERT_FALSE(inf) << c.env;
    EXPECT_TRUE(inf.error().Is(ErrArchMismatch));
    EXPECT_EQ(inf.error().Message(),
              "两边电脑的系统位数不同，驱动不能通用：共享端是「" + c.env + "」，本机是「" + local + "」");
    // The mismatch is found before any folder is made.
    EXPECT_TRUE(f.made().empty()) << "nothing created";
  }
#ifdef _WIN32
  EXPECT_EQ(local, "Windows x64");
#endif
}

TEST(ClientTest, DownloadReplies) {
  const std::string noInf = "共享端没有给出驱动 INF";
  std::string good = zipOf({{"x.inf", "[Version]"}});
  std::string longBody(6000, 'e');
  // Large enough that the reply's header and part of its body are on their
  // way before the host breaks off.
  std::string big = zipOf({{"x.inf", "[Version]"}, {"big.cab", *base::RandomBytes(4 << 20)}});
  struct {
    const char* name;
    FakeHost::Reply reply;
    std::string want;  // "" : success with an empty path
    size_t folders;    // folders and files left in the destination
  } cases[] = {
      {"inbox", {204, {{"X-VelaPrint-Driver", "Generic"}, {"X-VelaPrint-Env", "Windows x64"}}, ""}, "", 0},
      {"no inf", {200, {}, good}, noInf, 0},
      {"dots", {200, {{"X-VelaPrint-Inf", "../x.inf"}}, good}, noInf, 0},
      {"backslash dots", {200, {{"X-VelaPrint-Inf", "sub\\..\\..\\x.inf"}}, good}, noInf, 0},
      {"absolute", {200, {{"X-VelaPrint-Inf", "/etc/x.inf"}}, good}, noInf, 0},
      {"drive", {200, {{"X-VelaPrint-Inf", "C:\\Windows\\x.inf"}}, good}, noInf, 0},
      {"host error", {500, {}, "\n {\"ok\":false,\"job\":0,\"error\":\"读取驱动失败: 本机找不到驱动「HP」\"}\n"},
       "下载驱动失败: HTTP 500 {\"ok\":false,\"job\":0,\"error\":\"读取驱动失败: 本机找不到驱动「HP」\"}", 0},
      {"long error", {404, {}, longBody}, "下载驱动失败: HTTP 404 " + longBody.substr(0, 4096), 0},
      {"bare error", {502, {}, ""}, "下载驱动失败: HTTP 502", 0},
      {"damaged", {200, {{"X-VelaPrint-Inf", "x.inf"}}, "PK\x03\x04 not really"}, "驱动包不完整: 不是有效的 zip 文件", 1},
      {"short", {200, {{"X-VelaPrint-Inf", "x.inf"}, {"Content-Length", std::to_string(big.size())}},
                 big.substr(0, big.size() / 2)}, "下载驱动中断: ", 1},
      {"broken off", {200, {{"X-VelaPrint-Inf", "x.inf"}}, big.substr(0, big.size() / 2), true}, "下载驱动中断: ", 1},
  };
  for (const auto& c : cases) {
    // Wine closes a zero-linger socket without any end the peer can see.
    if (c.reply.abortAfterBody && testsupport::UnderWine()) continue;
    DownloadFixture f;
    f.host.set(c.reply);
    auto inf = f.download();
    if (c.want.empty()) {
      ASSERT_TRUE(inf) << c.name << ": " << inf.error().Message();
      EXPECT_EQ(*inf, "") << c.name;
    } else {
      ASSERT_FALSE(inf) << c.name;
      // Every expected message must be a prefix of the actual one. The status and INF cases must
      // also match exactly.
      EXPECT_EQ(inf.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << inf.error().Message();
      if (c.want == noInf || c.want.rfind("下载驱动失败", 0) == 0) {
        EXPECT_EQ(inf.error().Message(), c.want);
      }
    }
    // A failed download leaves its folder; the archive is always gone.
    auto left = f.made();
    EXPECT_EQ(left.size(), c.folders) << c.name;
    for (const auto& n : left) EXPECT_EQ(n.find(".zip"), std::string::npos) << c.name;
  }

  // Nobody listening.
  testsupport::TempDir tmp;
  int port = 0;
  {
    auto ln = net::Listen("127.0.0.1", 0);
    port = (*ln)->Port();
  }
  // An empty key and an unreachable host fail with the download prefix, not a transport message
  // alone.
  auto inf = DownloadDriver("127.0.0.1", port, "", "P", tmp.path());
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().Message().rfind("下载驱动失败: ", 0), 0u) << inf.error().Message();
}

TEST(ClientTest, HostileArchivesWriteNothingOutside) {
  struct {
    std::string name;
    bool link;
  } cases[] = {{"../x", false},  {"..\\x", false},          {"/etc/x", false},          {"C:\\x", false},
               {"C:x", false},   {"sub/../../x", false},    {"sub\\..\\..\\x", false},  {"\\x", false},
               {"link", true},   {"", false}};
  for (const auto& c : cases) {
    DownloadFixture f;
    // The entry after the bad one checks that unpacking stops there. The empty name and the
    // symlink are refused like any other path that could escape.
    std::string zip = zipOf({{"ok.inf", "[Version]"}, {c.name, "pwned"}, {"after", "never"}});
    if (c.link) markSymlink(zip, c.name);
    f.host.set({200, {{"X-VelaPrint-Inf", "ok.inf"}}, zip});
    auto inf = f.download();
    ASSERT_FALSE(inf) << c.name;
    EXPECT_EQ(inf.error().Message(), "驱动包不完整: 非法路径 " + c.name);
    // Only the download's own folder, holding what came before the bad entry.
    EXPECT_EQ(tree(f.tmp.path()).size(), 3u) << c.name;
    auto made = f.made();
    ASSERT_EQ(made.size(), 1u) << c.name;
    EXPECT_EQ(tree(base::JoinPath(f.drivers, made[0])), std::vector<std::string>{"ok.inf"}) << c.name;
  }
  // Nothing was written at the absolute path named by a hostile entry.
  EXPECT_FALSE(base::FileExists("/etc/x"));
}

TEST(ClientTest, UnzipOfADamagedOrMissingArchive) {
  testsupport::TempDir tmp;
  // A missing archive is a failure rather than an empty result.
  EXPECT_FALSE(unzip(tmp.Join("missing.zip"), tmp.Join("out")));
  std::string zip = zipOf({{"a", std::string(100000, 'a')}});
  zip[60] ^= 0x55;  // inside the compressed data of "a"
  testsupport::WriteAll(tmp.Join("bad.zip"), zip);
  // A corrupted entry makes unzip report failure.
  auto st = unzip(tmp.Join("bad.zip"), tmp.Join("out"));
  EXPECT_FALSE(st);
}

}  // namespace
}  // namespace rprint
