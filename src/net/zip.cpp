/*
 * Writes and reads zip archives, using zlib's raw Deflate. ZipWriter streams its output: Create
 * emits a local header with zero CRC and sizes and sets the descriptor flag. Write feeds the CRC,
 * the size and the deflate output straight to dst. The next Create or Close finishes the stream
 * and writes a data descriptor; Close then builds the central directory from the finished entries,
 * adding ZIP64 records where a value doesn't fit. Any failure is stored, and every later call
 * returns it. ZipReader::Open finds the end record and parses the whole central directory;
 * OpenEntry returns an EntryReader that reads through the shared file and checks size and CRC at
 * the end.
 */
#include "net/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include "base/fileio.h"

namespace net {

namespace {

// In a classic field, kMax32 or kMax16 means that the real value is in a ZIP64 record; the writer
// clamps to these values and the reader looks for exactly them.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint32_t kMax32 = 0xffffffffu;
constexpr uint16_t kMax16 = 0xffffu;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUTF8 = 0x0800;
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kStore = 0;

// Every zip field is little-endian: put16(b, 0x1234) appends 0x34, then 0x12.
void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v & 0xffff));
  put16(b, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v & 0xffffffffu));
  put32(b, static_cast<uint32_t>(v >> 32));
}

// The caller must have checked that enough bytes follow p.
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const unsigned char* p) { return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16); }
uint64_t get64(const unsigned char* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

// Only names with a byte at or above 0x80 get the UTF-8 flag.
bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// ---- writer ----------------------------------------------------------------

struct ZipWriter::State {
  base::Writer& dst;
  // Grows only after a write succeeds, so it becomes each entry's local header offset and the
  // central directory's start.
  uint64_t offset = 0;  // bytes written to dst
  std::vector<ZipEntry> done;
  std::optional<ZipEntry> cur;
  // One stream serves every entry: it is reset in Create and freed once, in the destructor.
  z_stream z{};
  bool zinit = false;
  bool closed = false;
  std::optional<base::Error> failed;
  std::string out;  // compressed bytes waiting for dst

  explicit State(base::Writer& w) : dst(w) {}
  ~State() {
    if (zinit) deflateEnd(&z);
  }

  // Every byte for dst goes through here, which keeps offset equal to the number of bytes written.
  base::Status emit(std::string_view b) {
    TRY(dst.Write(b));
    offset += b.size();
    return base::Ok();
  }

  // Output goes to dst in 64 KiB chunks as it is produced, so memory stays bounded whatever the
  // entry's size.
  base::Status deflateSome(const char* data, size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(n);
    char buf[64 * 1024];
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return base::Fail("zip: 压缩失败");
      size_t have = sizeof buf - z.avail_out;
      if (have) {
        cur->CompressedSize += have;
        TRY(emit(std::string_view(buf, have)));
      }
      // With Z_FINISH, the loop runs until the stream end is reached. Otherwise it stops once all
      // input is consumed and the buffer was not filled, which means deflate holds nothing more it
      // can emit yet.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return base::Ok();
    }
  }

  // Without an open entry (the first Create, or Close right after Create), this does nothing.
  base::Status endEntry() {
    if (!cur) return base::Ok();
    TRY(deflateSome(nullptr, 0, Z_FINISH));
    std::string d;
    put32(d, kDescriptorSig);
    put32(d, cur->CRC);
    // Uses the same test as Close's ZIP64 extra, so a reader that finds the extra field also finds
    // 8-byte sizes here.
    if (cur->Size >= kMax32 || cur->CompressedSize >= kMax32) {
      put64(d, cur->CompressedSize);
      put64(d, cur->Size);
    } else {
      put32(d, static_cast<uint32_t>(cur->CompressedSize));
      put32(d, static_cast<uint32_t>(cur->Size));
    }
    TRY(emit(d));
    // Close builds the central directory from done.
    done.push_back(*cur);
    cur.reset();
    return base::Ok();
  }
};

ZipWriter::ZipWriter(base::Writer& dst) : s_(std::make_unique<State>(dst)) {}
ZipWriter::~ZipWriter() = default;

base::Status ZipWriter::Create(const std::string& name) {
  State& s = *s_;
  if (s.failed) return base::Fail(*s.failed);
  if (s.closed) return base::Fail("zip: 已关闭");
  auto st = [&]() -> base::Status {
    TRY(s.endEntry());
    // Checked after endEntry, so a name over 65535 bytes still finishes the entry before it, then
    // fails the writer.
    if (name.size() > kMax16) return base::Fail("zip: 文件名太长");
    if (!s.zinit) {
      // Negative window bits give raw Deflate, with no zlib header or trailer, which is the form
      // zip's Deflate method stores.
      if (deflateInit2(&s.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return base::Fail("zip: 初始化失败");
      s.zinit = true;
    } else {
      deflateReset(&s.z);
    }
    ZipEntry e;
    e.Name = name;
    e.Method = kDeflate;
    e.Flags = kFlagDescriptor | (isASCII(name) ? 0 : kFlagUTF8);
    e.Offset = s.offset;
    // The empty-input CRC; Write extends it.
    e.CRC = static_cast<uint32_t>(crc32(0, nullptr, 0));
    std::string h;
    put32(h, kLocalSig);
    put16(h, 20);  // version needed
    put16(h, e.Flags);
    put16(h, e.Method);
    put16(h, 0);  // time
    put16(h, 0);  // date
    put32(h, 0);  // crc, sizes: in the data descriptor
    put32(h, 0);
    put32(h, 0);
    put16(h, static_cast<uint16_t>(name.size()));
    put16(h, 0);
    h += name;
    s.cur = e;
    return s.emit(h);
  }();
  // Any failure here makes every later call return this error.
  if (!st) s.failed = st.error();
  return st;
}

base::Status ZipWriter::Write(std::string_view data) {
  State& s = *s_;
  if (s.failed) return base::Fail(*s.failed);
  if (!s.cur) return base::Fail("zip: 没有打开的条目");
  while (!data.empty()) {
    // Chunks of at most 1 GiB keep each length within zlib's uInt for both crc32 and avail_in; a 3
    // GiB write takes three passes.
    size_t k = std::min<size_t>(data.size(), 1u << 30);
    s.cur->CRC = static_cast<uint32_t>(crc32(s.cur->CRC, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(k)));
    s.cur->Size += k;
    if (auto st = s.deflateSome(data.data(), k, Z_NO_FLUSH); !st) {
      s.failed = st.error();
      return st;
    }
    data.remove_prefix(k);
  }
  return base::Ok();
}

base::Status ZipWriter::Close() {
  State& s = *s_;
  if (s.failed) return base::Fail(*s.failed);
  // A second Close succeeds without writing anything.
  if (s.closed) return base::Ok();
  auto st = [&]() -> base::Status {
    TRY(s.endEntry());
    // Set before the directory is written, so Create fails afterwards even if the write below
    // fails.
    s.closed = true;
    uint64_t cdStart = s.offset;
    for (const ZipEntry& e : s.done) {
      bool big = e.Size >= kMax32 || e.CompressedSize >= kMax32;
      bool far = e.Offset >= kMax32;
      std::string extra;
      // The fields go in the order Size, CompressedSize, Offset, and only those that are clamped
      // below appear; Open's take reads them in this same order.
      if (big || far) {
        std::string body;
        if (big) {
          put64(body, e.Size);
          put64(body, e.CompressedSize);
        }
        if (far) put64(body, e.Offset);
        put16(extra, kZip64Extra);
        put16(extra, static_cast<uint16_t>(body.size()));
        extra += body;
      }
      uint16_t version = (big || far) ? 45 : 20;
      std::string h;
      put32(h, kCentralSig);
      put16(h, version);  // made by: MS-DOS attributes
      put16(h, version);  // needed
      put16(h, e.Flags);
      put16(h, e.Method);
      put16(h, 0);
      put16(h, 0);
      put32(h, e.CRC);
      put32(h, big ? kMax32 : static_cast<uint32_t>(e.CompressedSize));
      put32(h, big ? kMax32 : static_cast<uint32_t>(e.Size));
      put16(h, static_cast<uint16_t>(e.Name.size()));
      put16(h, static_cast<uint16_t>(extra.size()));
      put16(h, 0);  // comment
      put16(h, 0);  // disk
      put16(h, 0);  // internal attributes
      put32(h, 0);  // external attributes
      put32(h, far ? kMax32 : static_cast<uint32_t>(e.Offset));
      h += e.Name;
      h += extra;
      TRY(s.emit(h));
    }
    uint64_t cdSize = s.offset - cdStart;
    uint64_t count = s.done.size();
    std::string end;
    // For example, with 70000 entries, the ZIP64 end record holds 70000 while the classic record
    // below holds 65535.
    if (count >= kMax16 || cdSize >= kMax32 || cdStart >= kMax32) {
      uint64_t end64At = s.offset;
      put32(end, kEnd64Sig);
      // 44 is the record's length after its signature and this field: 56 bytes in all, less 12.
      put64(end, 44);
      put16(end, 45);
      put16(end, 45);
      put32(end, 0);
      put32(end, 0);
      put64(end, count);
      put64(end, count);
      put64(end, cdSize);
      put64(end, cdStart);
      // The locator sits directly before the classic end record, which is where Open looks for it:
      // in the 20 bytes before that record.
      put32(end, kEnd64LocatorSig);
      put32(end, 0);
      put64(end, end64At);
      put32(end, 1);
    }
    put32(end, kEndSig);
    put16(end, 0);
    put16(end, 0);
    // Clamped values tell a reader to use the ZIP64 record.
    put16(end, static_cast<uint16_t>(std::min<uint64_t>(count, kMax16)));
    put16(end, static_cast<uint16_t>(std::min<uint64_t>(count, kMax16)));
    put32(end, static_cast<uint32_t>(std::min<uint64_t>(cdSize, kMax32)));
    put32(end, static_cast<uint32_t>(std::min<uint64_t>(cdStart, kMax32)));
    put16(end, 0);
    return s.emit(end);
  }();
  if (!st) s.failed = st.error();
  return st;
}

// ---- reader ----------------------------------------------------------------

bool ZipEntry::IsSymlink() const {
  constexpr uint16_t kUnix = 3;
  // The upper 16 bits hold the Unix mode; the file-type bits are compared with the symbolic-link
  // type.
  return CreatorOS == kUnix && ((ExternalAttrs >> 16) & 0170000) == 0120000;
}

// Shared by the ZipReader and each EntryReader it opens, so an open entry keeps the file open.
struct ZipReader::File {
  std::ifstream in;
  uint64_t size = 0;
  std::string path;

  base::Status readAt(uint64_t off, char* buf, size_t n) {
    // The subtraction form avoids overflow with a huge off or n.
    if (off > size || n > size - off) return base::Fail("zip 文件不完整");
    // Clears the end-of-file or failure state of an earlier read, which would otherwise make the
    // seek and read fail.
    in.clear();
    in.seekg(static_cast<std::streamoff>(off));
    in.read(buf, static_cast<std::streamsize>(n));
    if (!in) return base::Failf("读 %s 失败", path);
    return base::Ok();
  }
};

namespace {
base::Error formatError(std::string_view what) { return base::Errorf("不是有效的 zip 文件: %s", what); }
}  // namespace

ZipReader::~ZipReader() = default;

base::Result<std::unique_ptr<ZipReader>> ZipReader::Open(const std::string& path) {
  auto f = std::make_shared<File>();
  f->path = path;
  f->in.open(base::ToPath(path), std::ios::binary);
  if (!f->in) return base::Failf("打开 %s 失败", path);
  f->in.seekg(0, std::ios::end);
  f->size = static_cast<uint64_t>(f->in.tellg());

  // The end record lies within the last 22 + 65535 bytes (its comment).
  uint64_t tail = std::min<uint64_t>(f->size, 22 + 65535);
  std::string buf(tail, '\0');
  TRY(f->readAt(f->size - tail, buf.data(), tail));
  const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
  std::optional<size_t> at;
  // Walks backward from the last offset where a whole 22-byte record fits, so the match nearest
  // the end wins. A 100-byte file starts at i = 78; a file under 22 bytes has no candidate and
  // fails.
  for (size_t i = tail >= 22 ? tail - 22 + 1 : 0; i-- > 0;) {
    if (get32(b + i) == kEndSig) {
      at = i;
      break;
    }
  }
  if (!at) return base::Fail(formatError("找不到目录结尾"));
  const unsigned char* e = b + *at;
  uint64_t count = get16(e + 10);
  uint64_t cdSize = get32(e + 12);
  uint64_t cdStart = get32(e + 16);
  uint64_t endAt = f->size - tail + *at;
  // The writer clamps to exactly these values, so equality is the test.
  if (count == kMax16 || cdSize == kMax32 || cdStart == kMax32) {
    if (endAt < 20) return base::Fail(formatError("ZIP64 定位记录缺失"));
    unsigned char loc[20];
    TRY(f->readAt(endAt - 20, reinterpret_cast<char*>(loc), 20));
    if (get32(loc) != kEnd64LocatorSig) return base::Fail(formatError("ZIP64 定位记录缺失"));
    uint64_t end64At = get64(loc + 8);
    unsigned char e64[56];
    TRY(f->readAt(end64At, reinterpret_cast<char*>(e64), 56));
    if (get32(e64) != kEnd64Sig) return base::Fail(formatError("ZIP64 目录结尾损坏"));
    count = get64(e64 + 32);
    cdSize = get64(e64 + 40);
    cdStart = get64(e64 + 48);
  }
  // The directory must lie inside the file; the check is written so that it cannot overflow.
  if (cdStart > f->size || cdSize > f->size - cdStart) return base::Fail(formatError("目录位置不对"));
  // Caps the allocation below at 1 GiB before trusting cdSize.
  if (cdSize > (1u << 30)) return base::Fail(formatError("目录太大"));
  std::string cd(cdSize, '\0');
  TRY(f->readAt(cdStart, cd.data(), cdSize));

  auto r = std::unique_ptr<ZipReader>(new ZipReader());
  r->f_ = f;
  const auto* p = reinterpret_cast<const unsigned char*>(cd.data());
  size_t pos = 0;
  for (uint64_t i = 0; i < count; i++) {
    // Each entry must have its 46 fixed bytes left in the directory before any field is read.
    if (cdSize - pos < 46 || get32(p + pos) != kCentralSig) return base::Fail(formatError("目录项损坏"));
    const unsigned char* h = p + pos;
    ZipEntry z;
    // The high byte of "version made by".
    z.CreatorOS = static_cast<uint16_t>(get16(h + 4) >> 8);
    z.Flags = get16(h + 8);
    z.Method = get16(h + 10);
    z.CRC = get32(h + 16);
    z.CompressedSize = get32(h + 20);
    z.Size = get32(h + 24);
    size_t nameLen = get16(h + 28), extraLen = get16(h + 30), commentLen = get16(h + 32);
    z.ExternalAttrs = get32(h + 38);
    z.Offset = get32(h + 42);
    // The name, extra and comment must fit too; the comment is skipped.
    if (cdSize - pos < 46 + nameLen + extraLen + commentLen) return base::Fail(formatError("目录项损坏"));
    z.Name.assign(reinterpret_cast<const char*>(h + 46), nameLen);
    const unsigned char* x = h + 46 + nameLen;
    // A field whose stated length runs past the extra area ends the walk.
    for (size_t k = 0; k + 4 <= extraLen;) {
      uint16_t id = get16(x + k), len = get16(x + k + 2);
      if (k + 4 + len > extraLen) break;
      if (id == kZip64Extra) {
        const unsigned char* v = x + k + 4;
        size_t left = len;
        // Only a field that holds kMax32 is replaced, in order, and only while 8 bytes remain;
        // otherwise it keeps kMax32.
        auto take = [&](uint64_t& field) {
          if (field != kMax32) return;
          if (left < 8) return;
          field = get64(v);
          v += 8;
          left -= 8;
        };
        take(z.Size);
        take(z.CompressedSize);
        take(z.Offset);
      }
      k += 4 + len;
    }
    r->entries_.push_back(std::move(z));
    pos += 46 + nameLen + extraLen + commentLen;
  }
  return r;
}

namespace {

class EntryReader : public base::Reader {
 public:
  EntryReader(std::shared_ptr<void> keep, std::function<base::Status(uint64_t, char*, size_t)> readAt,
              const ZipEntry& e, uint64_t dataAt)
      : keep_(std::move(keep)), readAt_(std::move(readAt)), e_(e), pos_(dataAt), left_(e.CompressedSize) {
    // Entries with other methods get no stream; step rejects them on the first Read.
    if (e_.Method == kDeflate) {
      inflateInit2(&z_, -MAX_WBITS);
      zinit_ = true;
    }
    crc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
  }
  ~EntryReader() override {
    if (zinit_) inflateEnd(&z_);
  }

  // After an error, every call returns it; after the end has been checked, every call returns 0.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return base::Fail(*failed_);
    if (done_ || n == 0) return size_t{0};
    // Capping n keeps it within zlib's uInt for avail_out.
    auto r = step(buf, std::min<size_t>(n, 1u << 30));
    if (!r) failed_ = r.error();
    return r;
  }

 private:
  // Never reads past the entry's compressed bytes; returns 0 once they are all consumed.
  base::Result<size_t> fill() {
    size_t k = static_cast<size_t>(std::min<uint64_t>(left_, in_.size()));
    if (k == 0) return size_t{0};
    TRY(readAt_(pos_, in_.data(), k));
    pos_ += k;
    left_ -= k;
    return k;
  }

  // Runs once, when the data ends, and compares what was produced with the directory's size and
  // CRC.
  base::Status finish() {
    done_ = true;
    if (produced_ != e_.Size) return base::Failf("zip 条目 %s 长度不对", e_.Name);
    if (crc_ != e_.CRC) return base::Failf("zip 条目 %s 校验和不对", e_.Name);
    return base::Ok();
  }

  base::Result<size_t> got(const char* buf, size_t k) {
    crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(k)));
    produced_ += k;
    // Fails as soon as the output exceeds the stated size, rather than waiting for the end.
    if (produced_ > e_.Size) return base::Fail(base::Errorf("zip 条目 %s 长度不对", e_.Name));
    return k;
  }

  base::Result<size_t> step(char* buf, size_t n) {
    // Stored data is read straight into the caller's buffer; the first call that finds nothing
    // left runs the check.
    if (e_.Method == kStore) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(left_, n));
      if (k == 0) {
        TRY(finish());
        return size_t{0};
      }
      TRY(readAt_(pos_, buf, k));
      pos_ += k;
      left_ -= k;
      return got(buf, k);
    }
    if (e_.Method != kDeflate) return base::Fail(base::Errorf("zip 条目 %s 的压缩方法 %d 不支持", e_.Name, e_.Method));
    for (;;) {
      if (z_.avail_in == 0) {
        size_t k = TRY(fill());
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(k);
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(n);
      // The raw stream is inflated into the caller's buffer at most n bytes at a time.
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t k = n - z_.avail_out;
      if (rc == Z_STREAM_END) {
        // Bytes that arrive with the stream end go to the caller first; the size and CRC check
        // waits for a later call that yields nothing.
        if (k > 0) {
          TRY(got(buf, k));
          endSeen_ = true;
          return k;
        }
        TRY(finish());
        return size_t{0};
      }
      // Z_BUF_ERROR only means no progress was possible with the current buffers, so it is not a
      // failure.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Fail(base::Errorf("zip 条目 %s 数据损坏", e_.Name));
      if (k > 0) return got(buf, k);
      if (endSeen_) {
        TRY(finish());
        return size_t{0};
      }
      // No input is left, and inflate produced nothing and did not reach the end, so the data is
      // truncated. Otherwise the loop refills and tries again.
      if (z_.avail_in == 0 && left_ == 0) return base::Fail(base::Errorf("zip 条目 %s 数据不完整", e_.Name));
    }
  }

  std::shared_ptr<void> keep_;
  std::function<base::Status(uint64_t, char*, size_t)> readAt_;
  ZipEntry e_;
  uint64_t pos_;
  uint64_t left_;
  std::vector<char> in_ = std::vector<char>(64 * 1024);
  z_stream z_{};
  bool zinit_ = false;
  bool done_ = false;
  bool endSeen_ = false;
  uint32_t crc_ = 0;
  uint64_t produced_ = 0;
  std::optional<base::Error> failed_;
};

}  // namespace

base::Result<std::unique_ptr<base::Reader>> ZipReader::OpenEntry(const ZipEntry& e) {
  unsigned char h[30];
  // The local header's name and extra lengths can differ from the central directory's, so the data
  // offset comes from this 30-byte header.
  TRY(f_->readAt(e.Offset, reinterpret_cast<char*>(h), 30));
  if (get32(h) != kLocalSig) return base::Fail(formatError("条目头损坏"));
  uint64_t dataAt = e.Offset + 30 + get16(h + 26) + get16(h + 28);
  // Checks that the compressed bytes lie inside the file; left_ then keeps every read within them.
  if (dataAt > f_->size || e.CompressedSize > f_->size - dataAt) return base::Fail(formatError("条目超出文件"));
  auto f = f_;
  return std::unique_ptr<base::Reader>(new EntryReader(
      f, [f](uint64_t off, char* buf, size_t n) { return f->readAt(off, buf, n); }, e, dataAt));
}

}  // namespace net
