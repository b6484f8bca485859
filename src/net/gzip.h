#pragma once
// gzip streams (RFC 1952) on zlib.
#include <memory>

#include "base/error.h"
#include "base/io.h"

namespace net {

// Decompresses a gzip stream read from src. Several gzip members one after
// the other are one stream, as RFC 1952 allows. Fails when the data isn't
// gzip, breaks off, or fails its checksum; a failure of src comes through
// with its own message.
class GzipReader : public base::Reader {
 public:
  // Reads the first member's header at once: "not gzip" and "empty" show
  // here rather than at the first Read.
  static base::Result<std::unique_ptr<GzipReader>> New(base::Reader& src);
  ~GzipReader() override;
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  struct State;
  explicit GzipReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Compresses into dst at zlib's default level. Close writes the trailer; a
// writer destroyed without Close leaves an incomplete stream.
class GzipWriter : public base::Writer {
 public:
  explicit GzipWriter(base::Writer& dst);
  ~GzipWriter() override;
  base::Status Write(std::string_view data) override;
  base::Status Close();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace net
