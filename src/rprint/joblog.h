#pragma once
// jobs.log: one record per print job, in either direction, bounded in size.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace rprint {

inline constexpr int kJobLogMax = 300;

struct JobRecord {
  std::string Time;     // 2026-03-05 14:07:09, local time
  std::string Dir;      // "in" or "out"
  std::string Printer;
  std::string Doc;
  std::string Peer;
  int64_t Bytes = 0;    // print data, uncompressed
  int64_t Wire = 0;     // bytes on the network, compressed
  int64_t Millis = 0;
  bool OK = false;
  std::string Error;
  bool operator==(const JobRecord&) const = default;
};

template <class V>
void Fields(JobRecord& r, V&& v) {
  v("time", r.Time);
  v("dir", r.Dir);
  v("printer", r.Printer);
  v("doc", r.Doc);
  v("peer", r.Peer);
  v("bytes", r.Bytes);
  v("wire", r.Wire);
  v("ms", r.Millis);
  v("ok", r.OK);
  v("error", r.Error, base::OmitEmpty);
}

// DataDir joined with "jobs.log".
std::string JobLogPath();

class JobLog {
 public:
  // An empty path makes Add a no-op.
  JobLog(std::string path, int max) : path_(std::move(path)), max_(max) {}

  // Appends the record (stamped with the current local time when it has
  // none) and keeps only the newest max records. Failures are silent: a
  // record that can't be written is lost, and the old file stays.
  void Add(JobRecord record);

  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
  int max_;
};

// All readable records of the file, oldest first. Missing file: none.
std::vector<JobRecord> readJobs(const std::string& path);
// At most n records, newest first.
std::vector<JobRecord> RecentJobs(const std::string& path, int n);
// One compact line of the file, without its line feed.
std::string EncodeJobRecord(const JobRecord& r);

}  // namespace rprint
