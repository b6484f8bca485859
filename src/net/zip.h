#pragma once
// zip archives: a writer that streams (local headers with data descriptors,
// Deflate, the central directory at the end, ZIP64 records where a size or
// offset needs them) and a reader of the central directory.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace net {

class ZipWriter {
 public:
  // Writes to dst, which sees every byte in order and is never asked to seek.
  explicit ZipWriter(base::Writer& dst);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry named name ("/" separates folders), compressed with
  // Deflate and without modification time; ends the entry before it.
  base::Status Create(const std::string& name);
  // Bytes of the current entry.
  base::Status Write(std::string_view data);
  // Ends the last entry and writes the central directory.
  base::Status Close();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

struct ZipEntry {
  std::string Name;  // as stored
  uint16_t Method = 0;
  uint16_t Flags = 0;
  uint32_t CRC = 0;
  uint64_t CompressedSize = 0;
  uint64_t Size = 0;
  uint64_t Offset = 0;  // of its local header
  uint16_t CreatorOS = 0;
  uint32_t ExternalAttrs = 0;
  bool IsDir() const { return !Name.empty() && Name.back() == '/'; }
  // A symbolic link made on a Unix system.
  bool IsSymlink() const;
};

class ZipReader {
 public:
  static base::Result<std::unique_ptr<ZipReader>> Open(const std::string& path);
  ~ZipReader();
  const std::vector<ZipEntry>& Entries() const { return entries_; }
  // The entry's data, decompressed, checked against its size and CRC at the
  // end. One entry at a time.
  base::Result<std::unique_ptr<base::Reader>> OpenEntry(const ZipEntry& e);

 private:
  ZipReader() = default;
  struct File;
  std::shared_ptr<File> f_;
  std::vector<ZipEntry> entries_;
};

}  // namespace net
