// The zip writer and reader against independent tools: unzip, zip and
// Python's zipfile.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "base/fileio.h"
#include "base/random.h"
#include "net/http.h"
#include "net/gzip.h"
#include "net/zip.h"
#include "support/testenv.h"

namespace {

// Adapts an std::ofstream to base::Writer so ZipWriter output goes to a real file. Write reports
// failure once the stream's error state is set, and every later write then fails too, because the
// state is never cleared. The file is flushed and closed only when the FileWriter is destroyed, so
// each test builds the archive inside a block before it runs any tool on it.
class FileWriter : public base::Writer {
 public:
  explicit FileWriter(const std::string& path) : f_(path, std::ios::binary) {}
  base::Status Write(std::string_view d) override {
    f_.write(d.data(), static_cast<std::streamsize>(d.size()));
    return f_ ? base::Ok() : base::Fail("write failed");
  }

 private:
  std::ofstream f_;
};

// Throws away the command's output and returns the raw std::system status. That status is 0 only
// when the shell command exited with 0; any other value is a wait status, not an exit code.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Collects the command's standard output through popen; standard error is not captured.
std::string output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(ZipToolsTest, OurArchiveReadsInUnzipAndPython) {
  testsupport::TempDir dir;
  std::string big = *base::RandomBytes(1 << 20);
  while (big.size() < (50u << 20)) big += big.substr(0, 5 << 20);  // 50 MB, partly repetitive
  std::string zipPath = dir.Join("drv.zip");
  {
    FileWriter f(zipPath);
    net::ZipWriter z(f);
    ASSERT_TRUE(z.Create("x64/big.cab"));
    // Feeds the entry in 1 MiB slices; substr clips the last slice at the end of big.
    for (size_t i = 0; i < big.size(); i += 1 << 20) ASSERT_TRUE(z.Write(std::string_view(big).substr(i, 1 << 20)));
    // Create with no Write leaves a zero-byte entry; e3b0c442 is the start of the SHA-256 of empty
    // input.
    ASSERT_TRUE(z.Create("empty.txt"));
    ASSERT_TRUE(z.Create("x64/sub/驱动.inf"));
    ASSERT_TRUE(z.Write("[Version]\r\n"));
    ASSERT_TRUE(z.Close());
  }
  EXPECT_EQ(run("unzip -t " + zipPath), 0);
  // Python prints "name:size:first 8 hex of sha256" for each entry, joined by '|', in archive
  // order. testzip() returns None only when every CRC matches.
  std::string py = output("python3 -c \"import zipfile,hashlib,sys; z=zipfile.ZipFile(sys.argv[1]); "
                          "assert z.testzip() is None; "
                          "print('|'.join(i.filename+':'+str(i.file_size)+':'+hashlib.sha256(z.read(i)).hexdigest()[:8] "
                          "for i in z.infolist()))\" " + zipPath);
  std::string want = "x64/big.cab:" + std::to_string(big.size()) + ":";
  // rfind(want, 0) == 0 is a starts-with test: the big entry must come first and carry its exact
  // size.
  EXPECT_EQ(py.rfind(want, 0), 0u) << py;
  // "[Version]\r\n" is 11 bytes. The name must come back unchanged, which zipfile does only for
  // names flagged as UTF-8.
  EXPECT_NE(py.find("|empty.txt:0:e3b0c442|x64/sub/驱动.inf:11:"), std::string::npos) << py;
}

TEST(ZipToolsTest, ManyEntriesUseZip64EndRecords) {
  testsupport::TempDir dir;
  std::string zipPath = dir.Join("many.zip");
  const int n = 70000;  // more than a 16-bit count holds
  {
    FileWriter f(zipPath);
    net::ZipWriter z(f);
    for (int i = 0; i < n; i++) {
      ASSERT_TRUE(z.Create("f/" + std::to_string(i)));
      ASSERT_TRUE(z.Write(std::to_string(i)));
    }
    ASSERT_TRUE(z.Close());
  }
  auto r = net::ZipReader::Open(zipPath);
  ASSERT_TRUE(r) << r.error().Message();
  // 70000 entries is more than the 65535 that a 16-bit count can hold, so the reader must get the
  // full count from the Zip64 records.
  ASSERT_EQ((*r)->Entries().size(), static_cast<size_t>(n));
  auto last = (*r)->OpenEntry((*r)->Entries().back());
  // The last entry created was "f/69999" with body "69999".
  EXPECT_EQ(*net::ReadAll(**last), std::to_string(n - 1));
  EXPECT_EQ(output("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); print(len(z.infolist()), z.read('f/69999').decode())\" " + zipPath),
            "70000 69999\n");
  EXPECT_EQ(run("unzip -tq " + zipPath), 0);
}

TEST(ZipToolsTest, ReadsArchivesOfZip) {
  testsupport::TempDir dir;
  std::string src = dir.Join("src");
  ASSERT_TRUE(base::MakeDirs(src + "/sub"));
  std::string text(200000, 'p');
  std::string rnd = *base::RandomBytes(100000);
  testsupport::WriteAll(src + "/a.txt", text);
  testsupport::WriteAll(src + "/sub/b.bin", rnd);
  testsupport::WriteAll(src + "/sub/empty", "");
  // Deflated and stored, from files and streamed through a pipe (data descriptors).
  ASSERT_EQ(run("cd " + src + " && zip -r ../deflate.zip . && zip -r -0 ../store.zip . && cat a.txt | zip ../pipe.zip -"), 0);
  for (std::string name : {"deflate.zip", "store.zip"}) {
    auto r = net::ZipReader::Open(dir.Join(name));
    ASSERT_TRUE(r) << name << ": " << r.error().Message();
    std::map<std::string, std::string> got;
    for (const auto& e : (*r)->Entries()) {
      // Directory entries such as "sub/" from zip -r have no body, so they are recorded by name
      // only.
      if (e.IsDir()) {
        got[e.Name] = "<dir>";
        continue;
      }
      auto body = (*r)->OpenEntry(e);
      ASSERT_TRUE(body);
      auto all = net::ReadAll(**body);
      ASSERT_TRUE(all) << e.Name << ": " << all.error().Message();
      got[e.Name] = *all;
    }
    EXPECT_EQ(got["a.txt"], text) << name;
    EXPECT_EQ(got["sub/b.bin"], rnd) << name;
    EXPECT_EQ(got["sub/empty"], "") << name;
    EXPECT_EQ(got["sub/"], "<dir>") << name;
  }
  auto piped = net::ZipReader::Open(dir.Join("pipe.zip"));
  ASSERT_TRUE(piped);
  // The piped archive holds a single entry read from standard input, so it is taken by position,
  // not by name.
  auto body = (*piped)->OpenEntry((*piped)->Entries().at(0));
  EXPECT_EQ(*net::ReadAll(**body), text);
}

TEST(GzipToolsTest, InteroperatesWithGzip) {
  testsupport::TempDir dir;
  std::string data = *base::RandomBytes(300000) + std::string(500000, 'q');
  testsupport::WriteAll(dir.Join("d"), data);
  // -k keeps the original "d" next to "d.gz", so the same file can serve as the reference later.
  ASSERT_EQ(run("gzip -k " + dir.Join("d")), 0);
  base::StringReader in(testsupport::ReadAll(dir.Join("d.gz")));
  auto r = net::GzipReader::New(in);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*net::ReadAll(**r), data);
  // And the other way round.
  base::StringWriter out;
  net::GzipWriter w(out);
  ASSERT_TRUE(w.Write(data));
  ASSERT_TRUE(w.Close());
  testsupport::WriteAll(dir.Join("ours.gz"), out.out);
  // cmp exits with 0 only when gzip's decompressed stream is byte-for-byte equal to the original.
  EXPECT_EQ(run("gzip -dc " + dir.Join("ours.gz") + " | cmp - " + dir.Join("d")), 0);
}

}  // namespace
