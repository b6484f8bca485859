/*
 * Tests the gzip writer and reader end to end through in-memory streams. gz compresses a string
 * with GzipWriter into a StringWriter. gunzip opens a GzipReader on a StringReader and drains it
 * with ReadAll. GzipReader::New already reads and checks the header, so a bad header fails there,
 * while damage later in the stream appears only during reading.
 */
#include "net/gzip.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "net/http.h"

namespace {

std::string gz(const std::string& data) {
  base::StringWriter out;
  net::GzipWriter w(out);
  EXPECT_TRUE(w.Write(data));
  // Close finishes the gzip stream; out is read only after it.
  EXPECT_TRUE(w.Close());
  return out.out;
}

base::Result<std::string> gunzip(const std::string& data) {
  base::StringReader in(data);
  auto r = TRY(net::GzipReader::New(in));
  return net::ReadAll(*r);
}

std::string sample(size_t n) {
  std::string s;
  while (s.size() < n) s += "PCL line " + std::to_string(s.size() % 977) + "\x1b*p\n";
  s.resize(n);
  return s;
}

TEST(GzipTest, RoundTrip) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{100000}, size_t{3 << 20}}) {
    // Adds n%5000 random bytes, which barely compress. The sizes 0, 1, 100000 and 3 MiB cover
    // empty, tiny and large input.
    std::string data = sample(n) + *base::RandomBytes(n % 5000);
    auto back = gunzip(gz(data));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, data) << n;
  }
}

TEST(GzipTest, ConcatenatedMembersAreOneStream) {
  std::string a = sample(70000), b = "second member", c;
  // Three members back to back, the last compressed from an empty string, decode as one stream.
  // The empty member adds nothing.
  auto back = gunzip(gz(a) + gz(b) + gz(c));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, a + b);
}

TEST(GzipTest, Failures) {
  std::string good = gz(sample(200000));
  std::string badCRC = good;
  // The gzip trailer is a CRC-32 followed by the input size, four bytes each, so size-6 is the
  // third byte of the CRC.
  badCRC[badCRC.size() - 6] ^= 0x55;
  struct {
    const char* name;
    std::string data;
    // atOpen marks the inputs that New must already reject. The others open and fail later, during
    // ReadAll.
    bool atOpen;
  } cases[] = {
      {"empty", "", true},
      {"plain text", "%!PS-Adobe-3.0\nshowpage\n", true},
      {"short header", std::string("\x1f\x8b\x08", 3), true},
      {"cut in the middle", good.substr(0, good.size() / 2), false},
      {"trailer missing", good.substr(0, good.size() - 4), false},
      {"checksum wrong", badCRC, false},
      {"garbage after the member", good + "xyz", false},
  };
  for (const auto& c : cases) {
    base::StringReader in(c.data);
    auto r = net::GzipReader::New(in);
    if (c.atOpen) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    auto all = net::ReadAll(**r);
    EXPECT_FALSE(all) << c.name;
  }
}

// A source that fails after some bytes: its error comes through unchanged.
class FailingReader : public base::Reader {
 public:
  explicit FailingReader(std::string d) : in_(std::move(d)) {}
  // Hands out at most 1000 bytes per call. When the data runs out it returns an error instead of a
  // 0-byte end.
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = in_.Read(buf, std::min<size_t>(n, 1000));
    if (r && *r == 0) return base::Fail("连接被对方重置");
    return r;
  }

 private:
  base::StringReader in_;
};

TEST(GzipTest, SourceErrorComesThrough) {
  // Random input barely compresses, so the first 20000 compressed bytes run out long before the
  // stream ends, and the reader hits the source error.
  std::string data = gz(*base::RandomBytes(50000));
  FailingReader in(data.substr(0, 20000));
  auto r = net::GzipReader::New(in);
  ASSERT_TRUE(r);
  auto all = net::ReadAll(**r);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "连接被对方重置");
}

}  // namespace
