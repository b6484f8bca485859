/*
 * Round-trips archives through the zip writer and reader held in memory and checks that damage is
 * caught. makeZip feeds each item in slices as a file copy would. The tests then reopen the bytes
 * from disk and compare names, order and bodies. Damaged inputs must fail either at Open or only
 * when an entry's body is read, as each case states.
 */
#include "net/zip.h"

#include <gtest/gtest.h>

#include "base/fileio.h"
#include "base/random.h"
#include "net/http.h"
#include "support/testenv.h"

namespace {

struct Item {
  std::string name, data;
};

// An item of 300000 bytes goes in as five writes, 4 × 70000 + 20000, while an empty item gets no
// Write at all. EXPECT is used rather than ASSERT because gtest's ASSERT needs a void function.
std::string makeZip(const std::vector<Item>& items) {
  base::StringWriter out;
  net::ZipWriter z(out);
  for (const auto& it : items) {
    EXPECT_TRUE(z.Create(it.name));
    // In pieces, as a file is copied.
    for (size_t i = 0; i < it.data.size(); i += 70000)
      EXPECT_TRUE(z.Write(std::string_view(it.data).substr(i, 70000)));
  }
  EXPECT_TRUE(z.Close());
  return out.out;
}

TEST(ZipTest, RoundTripThroughOurReader) {
  testsupport::TempDir dir;
  std::vector<Item> items = {
      {"hpcu250u.inf", "[Version]\r\nSignature=\"$Windows NT$\"\r\n"},
      {"empty.dat", ""},
      {"amd64/驱动.dll", *base::RandomBytes(300000)},
      {"amd64/sub/deep.gpd", std::string(1 << 20, 'A')},
  };
  std::string path = dir.Join("a.zip");
  testsupport::WriteAll(path, makeZip(items));
  auto r = net::ZipReader::Open(path);
  ASSERT_TRUE(r) << r.error().Message();
  // Entries are expected in creation order, so index i of the reader matches items[i].
  ASSERT_EQ((*r)->Entries().size(), items.size());
  for (size_t i = 0; i < items.size(); i++) {
    const auto& e = (*r)->Entries()[i];
    EXPECT_EQ(e.Name, items[i].name);
    EXPECT_FALSE(e.IsDir());
    auto body = (*r)->OpenEntry(e);
    ASSERT_TRUE(body);
    auto all = net::ReadAll(**body);
    ASSERT_TRUE(all) << all.error().Message();
    EXPECT_EQ(*all, items[i].data) << e.Name;
  }
}

TEST(ZipTest, DamagedArchives) {
  testsupport::TempDir dir;
  std::string good = makeZip({{"a.txt", std::string(100000, 'x') + *base::RandomBytes(1000)}});
  std::string flipped = good;
  flipped[60] ^= 0x20;  // inside the compressed data
  struct {
    const char* name;
    std::string data;
    // atOpen true means Open itself must fail. Otherwise Open must succeed and only reading the
    // entry's body must report the damage.
    bool atOpen;
  } cases[] = {
      {"not a zip", "hello, world", true},
      {"empty", "", true},
      {"cut off", good.substr(0, good.size() / 2), true},
      {"data damaged", flipped, false},
  };
  for (const auto& c : cases) {
    std::string path = dir.Join(std::string(c.name) + ".zip");
    testsupport::WriteAll(path, c.data);
    auto r = net::ZipReader::Open(path);
    if (c.atOpen) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    auto body = (*r)->OpenEntry((*r)->Entries()[0]);
    ASSERT_TRUE(body);
    EXPECT_FALSE(net::ReadAll(**body)) << c.name;
  }
}

}  // namespace
