/*
 * Checks the settings file of the remote printing tool: where it lives under the data folder, the
 * defaults given for a missing file, the exact indented JSON that SaveConfig writes and LoadConfig
 * reads back, how ports and keys are normalised on load, and which damaged inputs must fail. It
 * also checks the helpers on Config and ShareConfig that pick a free local port, find a remote,
 * match shared printer names and make ids. Each file test writes or saves a file and then loads
 * it, so a save followed by a load must give an equal Config.
 */
#include "rprint/config.h"

#include <gtest/gtest.h>

#include <set>

#include "base/fileio.h"
#include "support/testenv.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

using rprint::Config;
using rprint::LoadConfig;
using rprint::Remote;
using rprint::SaveConfig;

namespace {

// Builds a remote with every field set except Mode and Queue, with a key holding <, & and > and a
// full-width parenthesis in the local name, so the exact-form test sees escaping and non-ASCII
// text pass through.
Remote SampleRemote() {
  Remote r;
  r.ID = "0123456789ab";
  r.HostName = "HOST-A";
  r.Addrs = {"192.168.1.20", "fe80::1"};
  r.Port = 9640;
  r.Key = "k<&>";
  r.Printer = "HP LaserJet";
  r.Driver = "HP Universal";
  r.LocalName = "HP LaserJet（HOST-A）";
  r.LocalPort = 19640;
  r.AddedAt = "2026-03-05 14:07";
  return r;
}

}  // namespace

// DataFolder points the program data location at a temporary folder; DataDir and ConfigPath must
// follow it, with the config file directly inside as config.json.
TEST(Config, DataDirFollowsProgramData) {
  testsupport::DataFolder df;
  EXPECT_EQ(rprint::DataDir(), df.dataDir());
  EXPECT_EQ(rprint::ConfigPath(), base::JoinPath(df.dataDir(), "config.json"));
}

TEST(Config, MissingFileGivesDefaultsAndRoundTrips) {
  testsupport::DataFolder df;
  // The fresh data folder holds no file yet, so a successful load shows that a missing file is not
  // an error but yields the defaults: sharing off, port 9640, empty key and empty lists.
  auto c = LoadConfig(rprint::ConfigPath());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE(c->Share.Enabled);
  EXPECT_EQ(c->Share.Port, 9640);
  EXPECT_TRUE(c->Share.Key.empty());
  EXPECT_TRUE(c->Share.Printers.empty());
  EXPECT_TRUE(c->Remotes.empty());
  ASSERT_TRUE(SaveConfig(rprint::ConfigPath(), *c));  // creates the folder
  // Two-space indentation, no trailing newline, empty arrays as [] and ztNetwork written even when
  // empty; any change to the writer's layout breaks this string.
  EXPECT_EQ(testsupport::ReadAll(rprint::ConfigPath()),
            "{\n  \"share\": {\n    \"enabled\": false,\n    \"port\": 9640,\n    \"key\": \"\",\n"
            "    \"printers\": []\n  },\n  \"remotes\": [],\n  \"ztNetwork\": \"\"\n}");
  auto again = LoadConfig(rprint::ConfigPath());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
}

TEST(Config, ExactFileForm) {
  testsupport::TempDir d;
  Config c;
  c.Share.Enabled = true;
  c.Share.Port = 9641;
  c.Share.Key = "s3cret";
  c.Share.Printers = {"Office <A&B>", "打印机"};
  c.Remotes.push_back(SampleRemote());
  Remote pdf = SampleRemote();
  pdf.ID = "ba9876543210";
  // An empty address list must still be written, as "addrs": [], rather than left out.
  pdf.Addrs = {};
  pdf.LocalPort = 19641;
  // Mode and Queue are set only on this remote; the expected text shows them after addedAt, while
  // the first remote's output has neither key.
  pdf.Mode = "pdf";
  pdf.Queue = "Office";
  c.Remotes.push_back(pdf);
  c.ZTNetwork = "8056c2e21c000001";
  std::string path = d.Join("config.json");
  ASSERT_TRUE(SaveConfig(path, c));
  const char* want = R"({
  "share": {
    "enabled": true,
    "port": 9641,
    "key": "s3cret",
    "printers": [
      "Office \u003cA\u0026B\u003e",
      "打印机"
    ]
  },
  "remotes": [
    {
      "id": "0123456789ab",
      "hostName": "HOST-A",
      "addrs": [
        "192.168.1.20",
        "fe80::1"
      ],
      "port": 9640,
      "key": "k\u003c\u0026\u003e",
      "printer": "HP LaserJet",
      "driver": "HP Universal",
      "localName": "HP LaserJet（HOST-A）",
      "localPort": 19640,
      "addedAt": "2026-03-05 14:07"
    },
    {
      "id": "ba9876543210",
      "hostName": "HOST-A",
      "addrs": [],
      "port": 9640,
      "key": "k\u003c\u0026\u003e",
      "printer": "HP LaserJet",
      "driver": "HP Universal",
      "localName": "HP LaserJet（HOST-A）",
      "localPort": 19641,
      "addedAt": "2026-03-05 14:07",
      "mode": "pdf",
      "queue": "Office"
    }
  ],
  "ztNetwork": "8056c2e21c000001"
})";
  EXPECT_EQ(testsupport::ReadAll(path), want);
  auto back = LoadConfig(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // A successful save must leave no path + ".tmp" file behind.
  EXPECT_FALSE(base::FileExists(path + ".tmp"));
}

// Each case gives the file text and the share port, share key and remote port expected after
// loading. A share port of 0 or 70000 becomes 9640, while 1 and 65535 stay. A remote port of -1 or
// 0 becomes 9640, while 70000 is kept, so remote ports are reset only when not positive. Keys lose
// spaces, tabs, newlines, U+3000 and U+00A0 at both ends but keep inner spaces. Key names match in
// any letter case, unknown keys are skipped, and a null printers value or an empty remote object
// loads as defaults.
TEST(Config, Normalisation) {
  struct Case {
    const char* file;
    int64_t sharePort;
    const char* key;
    int64_t remotePort;
  } cases[] = {
      {R"({"share":{"port":0},"remotes":[{"port":-1}]})", 9640, "", 9640},
      {R"({"share":{"port":70000},"remotes":[{"port":70000}]})", 9640, "", 70000},
      {R"({"share":{"port":65535,"key":"  k y \t\n"},"remotes":[{"port":0}]})", 65535, "k y", 9640},
      {R"({"share":{"port":1,"key":"\u3000密钥\u00a0"},"remotes":[{"port":1}]})", 1, "密钥", 1},
      {R"({"SHARE":{"Port":9700},"Remotes":[{"PORT":5}],"future":1})", 9700, "", 5},
      {R"({"share":{"printers":null},"remotes":[{}]})", 9640, "", 9640},
  };
  testsupport::TempDir d;
  for (const auto& c : cases) {
    std::string path = d.Join("config.json");
    testsupport::WriteAll(path, c.file);
    auto cfg = LoadConfig(path);
    ASSERT_TRUE(cfg) << c.file << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->Share.Port, c.sharePort) << c.file;
    EXPECT_EQ(cfg->Share.Key, c.key) << c.file;
    ASSERT_EQ(cfg->Remotes.size(), 1u);
    EXPECT_EQ(cfg->Remotes[0].Port, c.remotePort) << c.file;
  }
}

// Unknown keys at any level are dropped on load and so are gone after a save, while mode and queue
// survive only where they were given. QueueName gives Queue when it is set and otherwise the local
// name.
TEST(Config, UnknownKeysDropAndOptionalMembersStay) {
  testsupport::TempDir d;
  std::string path = d.Join("config.json");
  testsupport::WriteAll(path, R"({"share":{"extra":true},"remotes":[
    {"id":"a","localName":"Front desk","queue":"Office","mode":"pdf","other":[1]},
    {"id":"b","localName":"Front desk"}],"later":{"x":1}})");
  auto c = LoadConfig(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Remotes[0].QueueName(), "Office");
  EXPECT_EQ(c->Remotes[1].QueueName(), "Front desk");
  ASSERT_TRUE(SaveConfig(path, *c));
  std::string text = testsupport::ReadAll(path);
  EXPECT_EQ(text.find("later"), std::string::npos);
  EXPECT_EQ(text.find("other"), std::string::npos);
  EXPECT_NE(text.find("\"queue\": \"Office\""), std::string::npos);
  // The second remote has neither key.
  size_t second = text.find("\"id\": \"b\"");
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(text.find("\"mode\"", second), std::string::npos);
  EXPECT_EQ(text.find("\"queue\"", second), std::string::npos);
}

// Each input must make LoadConfig fail: a string or a fraction where an integer belongs, an object
// where the remotes array belongs, a string for a bool, bytes that are not UTF-8, cut-off text,
// text that is not JSON, and a file of over 100 MiB even though its JSON is only {}.
TEST(Config, DamagedFilesAreErrors) {
  testsupport::TempDir d;
  std::string path = d.Join("config.json");
  const std::string bad[] = {
      R"({"share":{"port":"9640"}})",
      R"({"share":{"port":9640.5}})",
      R"({"remotes":{"id":"x"}})",
      R"({"share":{"enabled":"yes"}})",
      "{\"ztNetwork\":\"\xC3\x28\"}",
      "{\"share\":",
      "not json",
      std::string(100 << 20, ' ') + "{}",
  };
  for (const auto& b : bad) {
    testsupport::WriteAll(path, b);
    auto c = LoadConfig(path);
    EXPECT_FALSE(c) << b.substr(0, 40);
  }
}

// FreeLocalPort gives the lowest port in 19640..19899 that no remote uses: with 19640 and 19642
// taken it returns 19641. With all 260 ports taken it fails with a message asking the user to
// delete unused remotes, and dropping the last remote frees 19899.
TEST(Config, FreeLocalPortAndFindRemote) {
  Config c;
  Remote a, b;
  a.ID = "a";
  a.LocalPort = 19640;
  b.ID = "b";
  b.LocalPort = 19642;
  c.Remotes = {a, b};
  EXPECT_EQ(*c.FreeLocalPort(), 19641);
  // FindRemote returns the index in Remotes together with a pointer to that entry; a missing id
  // gives index -1.
  auto [i, r] = c.FindRemote("b");
  EXPECT_EQ(i, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->LocalPort, 19642);
  EXPECT_EQ(c.FindRemote("B").first, -1);  // ids compare byte for byte

  c.Remotes.clear();
  for (int64_t p = 19640; p <= 19899; p++) {
    Remote r2;
    r2.LocalPort = p;
    c.Remotes.push_back(r2);
  }
  auto full = c.FreeLocalPort();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "远程打印机太多了，请先删掉不用的");
  c.Remotes.pop_back();
  EXPECT_EQ(*c.FreeLocalPort(), 19899);
}

// Shared compares whole printer names without regard to letter case, non-ASCII letters such as É
// included; a prefix of a shared name does not match.
TEST(Config, SharedIgnoresCaseAndEnabled) {
  rprint::ShareConfig s;
  s.Printers = {"HP LaserJet Pro", "Épson"};
  EXPECT_TRUE(s.Shared("hp laserjet pro"));
  EXPECT_TRUE(s.Shared("éPSON"));
  EXPECT_FALSE(s.Shared("hp laserjet"));
}

// Fifty calls must give fifty different ids, each exactly twelve lower-case hex digits.
TEST(Config, NewIDIsTwelveHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    std::string id = rprint::NewID();
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

#ifndef _WIN32
// On Unix the saved file must have mode 0600, so only its owner can read or write the keys it
// holds.
TEST(Config, FileIsOwnerOnly) {
  testsupport::TempDir d;
  std::string path = d.Join("config.json");
  Config c;
  ASSERT_TRUE(SaveConfig(path, c));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif
