#pragma once
// Byte streams. A Reader returns 0 bytes only at the end of its data; a Writer
// takes all bytes or fails.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 means the end of the data.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

// A Reader over bytes held in memory.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A Writer that collects into a string.
class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    out.append(data);
    return Ok();
  }
  std::string out;
};

}  // namespace base
