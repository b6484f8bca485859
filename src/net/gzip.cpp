/*
 * Streams gzip decompression and compression over zlib, using a window of 16 + MAX_WBITS so that
 * zlib reads and writes the gzip header and trailer itself. GzipReader::New checks the first
 * member's magic bytes by hand, then lets inflate take in the whole header before it hands out the
 * reader. Read inflates into the caller's buffer, refills input from src when zlib stalls, and at
 * each member's end looks for a further member and resets the stream. GzipWriter passes each Write
 * through deflate without flushing, and Close finishes with Z_FINISH. Both classes keep their
 * first error and return it from every later call.
 */
#include "net/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace net {

namespace {
// The size of the reader's input buffer and of the writer's output buffer: 65536 bytes.
constexpr size_t kChunk = 64 * 1024;

// Builds a message from a zlib return code, preferring zlib's own text in z.msg and falling back
// to what when zlib set none.
base::Error zError(const char* what, const z_stream& z, int rc) {
  if (rc == Z_DATA_ERROR) return base::Errorf("gzip 数据损坏: %s", z.msg ? z.msg : what);
  if (rc == Z_MEM_ERROR) return base::Error("gzip: 内存不足");
  return base::Errorf("gzip 错误 %d: %s", rc, z.msg ? z.msg : what);
}
}  // namespace

// Holds everything the reader needs between Read calls. It lives on the heap, so z, in and head
// stay at fixed addresses while zlib points into them.
struct GzipReader::State {
  base::Reader& src;
  z_stream z{};
  bool init = false;
  // Holds the compressed input; next_in and avail_in describe the part of it that is still unread.
  std::vector<char> in = std::vector<char>(kChunk);
  gz_header head{};  // zlib keeps a pointer to it while reading a header
  // Set once src.Read has returned 0; after that, fill and ensure never read src again.
  bool srcEnd = false;
  bool memberEnd = false;  // a member ended while its header was read
  bool done = false;
  // The first error of Read, which every later Read returns again.
  std::optional<base::Error> failed;

  explicit State(base::Reader& r) : src(r) {}
  ~State() {
    // inflateEnd runs only after inflateInit2 succeeded, as init records.
    if (init) inflateEnd(&z);
  }

  // Reads more compressed input when none is left; false at src's end.
  base::Result<bool> fill() {
    // Unconsumed input is never overwritten.
    if (z.avail_in > 0) return true;
    if (srcEnd) return false;
    // A failure of src passes up with its own error unchanged.
    size_t n = TRY(src.Read(in.data(), in.size()));
    if (n == 0) {
      srcEnd = true;
      return false;
    }
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(n);
    return true;
  }

  // Needs at least k unread bytes at next_in; moves them to the buffer's
  // front when they lie at its end.
  base::Result<bool> ensure(size_t k) {
    // Example: 3 bytes remain at offset 65533 and k = 10. They move to offset 0, and src is asked
    // for up to 65533 more bytes behind them.
    while (z.avail_in < k) {
      // Returns false once src has ended short of k bytes; whatever was buffered stays at next_in.
      if (srcEnd) return false;
      if (z.avail_in > 0 && reinterpret_cast<char*>(z.next_in) != in.data())
        std::memmove(in.data(), z.next_in, z.avail_in);
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      size_t n = TRY(src.Read(in.data() + z.avail_in, in.size() - z.avail_in));
      if (n == 0) {
        srcEnd = true;
        return false;
      }
      z.avail_in += static_cast<uInt>(n);
    }
    return true;
  }

  // Checks the magic bytes of a member's header.
  base::Status header(bool first) {
    // The first member needs the full 10-byte fixed header; a later member needs only the 2 magic
    // bytes.
    bool have = TRY(ensure(first ? 10 : 2));
    // For a later member, a shortfall falls through to the magic check below, which fails when
    // fewer than 2 bytes are present.
    if (!have) {
      if (first && z.avail_in == 0) return base::Fail("数据为空，不是 gzip 数据");
      if (first) return base::Fail("gzip 头不完整");
    }
    const auto* b = reinterpret_cast<const unsigned char*>(z.next_in);
    // Requires 0x1f 0x8b, then method 8 (deflate) when a third byte is buffered.
    if (z.avail_in < 2 || b[0] != 0x1f || b[1] != 0x8b || (z.avail_in >= 3 && b[2] != 8))
      return base::Fail("不是 gzip 数据");
    return base::Ok();
  }
};

GzipReader::GzipReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
GzipReader::~GzipReader() = default;

base::Result<std::unique_ptr<GzipReader>> GzipReader::New(base::Reader& src) {
  auto s = std::make_unique<State>(src);
  // Starts with an empty window at the buffer's front, so ensure reads into offset 0.
  s->z.next_in = reinterpret_cast<Bytef*>(s->in.data());
  s->z.avail_in = 0;
  // Example: an empty src gives the empty-data error, and 5 bytes give the incomplete-header
  // error.
  TRY(s->header(true));
  // 16 + MAX_WBITS makes zlib expect and check a gzip wrapper, with the largest window.
  if (inflateInit2(&s->z, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: 初始化失败");
  s->init = true;
  // The rest of the header (name, comment, extra field) may be longer than
  // what is buffered: let zlib take the header now.
  gz_header& h = s->head;
  // zlib fills h as it parses the header and sets h.done once the header is complete.
  inflateGetHeader(&s->z, &h);
  while (!h.done) {
    char probe[1];
    s->z.next_out = reinterpret_cast<Bytef*>(probe);
    // With no output room, inflate can parse the header but can produce no data.
    s->z.avail_out = 0;
    int rc = inflate(&s->z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {  // a member without data
      s->memberEnd = true;
      break;
    }
    // Z_BUF_ERROR only means that no progress was possible, so it is accepted here.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Fail(zError("头", s->z, rc));
    if (h.done) break;
    // This point is reached only when zlib has used up the buffered input and the header is still
    // open.
    bool more = TRY(s->fill());
    if (!more) return base::Fail("gzip 头不完整");
  }
  return std::unique_ptr<GzipReader>(new GzipReader(std::move(s)));
}

// Each pass points zlib at the caller's buffer. The loop ends as soon as output exists, the stream
// ends, or an error is kept.
base::Result<size_t> GzipReader::Read(char* buf, size_t n) {
  State& s = *s_;
  if (s.failed) return base::Fail(*s.failed);
  // n == 0 returns 0 without touching zlib.
  if (s.done || n == 0) return size_t{0};
  auto failWith = [&](base::Error e) -> base::Result<size_t> {
    s.failed = e;
    return base::Fail(std::move(e));
  };
  for (;;) {
    s.z.next_out = reinterpret_cast<Bytef*>(buf);
    // avail_out is a uInt, so n is capped at 1 GiB; for example, n = 5 GiB becomes 1073741824.
    s.z.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    uInt before = s.z.avail_out;
    int rc = Z_STREAM_END;
    // A member that ended during New is handled as an end that produced no output.
    if (s.memberEnd) {
      s.memberEnd = false;
    } else {
      rc = inflate(&s.z, Z_NO_FLUSH);
    }
    size_t got = before - s.z.avail_out;
    if (rc == Z_STREAM_END) {
      // The member ended: another may follow.
      auto more = s.ensure(1);
      if (!more) return failWith(more.error());
      if (!*more) {
        s.done = true;
        return got;
      }
      if (auto h = s.header(false); !h) return failWith(h.error());
      // inflateReset keeps the gzip mode, so the next inflate parses the new member's header.
      inflateReset(&s.z);
      // The finished member's data is returned first; the next member starts on the next call.
      if (got > 0) return got;
      // Nothing was produced yet, so the new member is inflated at once; 0 is returned only at the
      // real end.
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return failWith(zError("数据", s.z, rc));
    if (got > 0) return got;
    // zlib stalled without output, which means it needs more input.
    auto more = s.fill();
    if (!more) return failWith(more.error());
    // src ended in the middle of a member.
    if (!*more) return failWith(base::Error("gzip 数据意外结束"));
  }
}

// The compressor's state; out is the buffer each deflate call fills before its contents go to dst.
struct GzipWriter::State {
  base::Writer& dst;
  z_stream z{};
  bool init = false;
  bool closed = false;
  std::optional<base::Error> failed;
  std::vector<char> out = std::vector<char>(kChunk);
  explicit State(base::Writer& w) : dst(w) {}
  ~State() {
    if (init) deflateEnd(&z);
  }

  // Runs deflate until all input is taken, or, with Z_FINISH, until the trailer is written,
  // passing each filled part of out to dst. Without finishing, it stops once the input is empty
  // and out was not filled.
  base::Status pump(int flush) {
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&z, flush);
      // Only Z_STREAM_ERROR is fatal; a round without progress just loops again.
      if (rc == Z_STREAM_ERROR) return base::Fail(zError("压缩", z, rc));
      size_t have = out.size() - z.avail_out;
      // A failure of dst ends the pump with dst's own error.
      if (have > 0) TRY(dst.Write(std::string_view(out.data(), have)));
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return base::Ok();
      } else if (z.avail_in == 0 && z.avail_out != 0) {
        return base::Ok();
      }
    }
  }
};

// A failed deflateInit2 is recorded rather than reported here; the first Write or Close returns
// it.
GzipWriter::GzipWriter(base::Writer& dst) : s_(std::make_unique<State>(dst)) {
  if (deflateInit2(&s_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK)
    s_->init = true;
  else
    s_->failed = base::Error("gzip: 初始化失败");
}

GzipWriter::~GzipWriter() = default;

base::Status GzipWriter::Write(std::string_view data) {
  State& s = *s_;
  if (s.failed) return base::Fail(*s.failed);
  if (s.closed) return base::Fail("gzip 流已关闭");
  while (!data.empty()) {
    // At most 1 GiB is fed per pass, because avail_in is a uInt.
    size_t k = std::min<size_t>(data.size(), 1u << 30);
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.z.avail_in = static_cast<uInt>(k);
    if (auto st = s.pump(Z_NO_FLUSH); !st) {
      // The error is kept, so every later Write and Close returns it.
      s.failed = st.error();
      return st;
    }
    data.remove_prefix(k);
  }
  return base::Ok();
}

base::Status GzipWriter::Close() {
  State& s = *s_;
  if (s.failed) return base::Fail(*s.failed);
  // A second Close does nothing and succeeds.
  if (s.closed) return base::Ok();
  s.closed = true;
  // With no input, Z_FINISH only flushes pending output and appends the gzip trailer.
  s.z.next_in = nullptr;
  s.z.avail_in = 0;
  if (auto st = s.pump(Z_FINISH); !st) {
    s.failed = st.error();
    return st;
  }
  return base::Ok();
}

}  // namespace net
