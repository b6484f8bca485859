/*
 * Buffers bytes for one reading and one writing thread through a single mutex and condition
 * variable; every state change calls notify_all so that whichever side is waiting rechecks its
 * condition. buf_ holds the bytes, and off_ marks how many have already been read.
 */
#include "base/pipe.h"

#include <algorithm>
#include <cstring>

namespace base {

Result<size_t> Pipe::Read(char* buf, size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return off_ < buf_.size() || wclosed_ || rclosed_; });
  // A read-side close wins over buffered data: bytes still in buf_ are not returned.
  if (rclosed_) return Fail(rerr_);
  if (off_ < buf_.size()) {
    size_t k = std::min(n, buf_.size() - off_);
    std::memcpy(buf, buf_.data() + off_, k);
    off_ += k;
    // Once fully drained, the buffer is reset so that off_ does not keep growing.
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    cv_.notify_all();
    return k;
  }
  // After CloseWrite, buffered bytes are delivered first, then err, or 0 for a clean end.
  if (werr_) return Fail(*werr_);
  return size_t{0};
}

void Pipe::CloseRead(Error err) {
  std::lock_guard lock(mu_);
  if (rclosed_) return;
  rclosed_ = true;
  rerr_ = std::move(err);
  cv_.notify_all();
}

Status Pipe::Write(std::string_view data) {
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    cv_.wait(lock, [&] { return rclosed_ || wclosed_ || buf_.size() - off_ < capacity_; });
    if (rclosed_) return Fail(rerr_);
    if (wclosed_) return Fail("管道已关闭");
    // Compacts once at least half the buffer is consumed; for example, off_ 600 of size 1000 drops
    // the first 600 bytes.
    if (off_ > 0 && off_ >= buf_.size() / 2) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    // A write larger than the free room is split: it copies what fits and waits for the reader.
    size_t room = capacity_ - (buf_.size() - off_);
    size_t k = std::min(room, data.size());
    buf_.append(data.substr(0, k));
    data.remove_prefix(k);
    cv_.notify_all();
  }
  return Ok();
}

void Pipe::CloseWrite(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  if (wclosed_) return;
  wclosed_ = true;
  werr_ = std::move(err);
  cv_.notify_all();
}

}  // namespace base
