#pragma once
// An in-memory pipe between two threads with a bounded buffer: a writer
// blocks while it is full, a reader while it is empty. Either end can be
// closed with an error that the other end then sees.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace base {

class Pipe {
 public:
  explicit Pipe(size_t capacity = 1 << 20) : capacity_(capacity) {}

  // The reading end.
  Result<size_t> Read(char* buf, size_t n);
  // Writers fail from now on with err.
  void CloseRead(Error err);

  // The writing end; fails once the reading end is closed.
  Status Write(std::string_view data);
  // The reader sees the end of the data after what was written, or err.
  void CloseWrite(std::optional<Error> err = std::nullopt);

  class ReadEnd : public Reader {
   public:
    explicit ReadEnd(Pipe& p) : p_(p) {}
    Result<size_t> Read(char* buf, size_t n) override { return p_.Read(buf, n); }

   private:
    Pipe& p_;
  };
  class WriteEnd : public Writer {
   public:
    explicit WriteEnd(Pipe& p) : p_(p) {}
    Status Write(std::string_view data) override { return p_.Write(data); }

   private:
    Pipe& p_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  size_t off_ = 0;  // start of unread bytes in buf_
  size_t capacity_;
  bool wclosed_ = false;
  std::optional<Error> werr_;
  bool rclosed_ = false;
  Error rerr_;
};

}  // namespace base
