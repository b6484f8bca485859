/*
 * Keeps the job log as a file of JSON lines, one JobRecord each. readJobs parses the whole file,
 * skipping lines that don't decode. Add rewrites the whole file under a lock, keeping only the
 * newest max_ records, and RecentJobs returns the newest n, newest first.
 */
#include "rprint/joblog.h"

#include <cstdio>

#include "base/fileio.h"
#include "base/json_impl.h"
#include "base/timefmt.h"
#include "rprint/config.h"

namespace rprint {
namespace {
constexpr size_t kLineStart = 64 * 1024;
constexpr size_t kLineMax = 1024 * 1024;
}  // namespace

std::string JobLogPath() { return base::JoinPath(DataDir(), "jobs.log"); }

std::string EncodeJobRecord(const JobRecord& r) { return base::json::Encode(r, base::json::Style::kCompact); }

// A file that can't be opened yields an empty list.
std::vector<JobRecord> readJobs(const std::string& path) {
  std::vector<JobRecord> out;
  std::FILE* f = base::OpenFile(path, "rb");
  if (!f) return out;
  // Lines are read through a buffer that starts at 64 KiB and may grow to
  // 1 MiB; a longer line ends the reading with what was read before it.
  std::vector<char> buf(kLineStart);
  size_t have = 0;  // bytes in buf
  bool eof = false;
  // A trailing CR is dropped so CRLF files decode too; a line that fails to decode is skipped
  // silently.
  auto decode_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    JobRecord rec;
    if (base::json::Decode(line, rec)) out.push_back(std::move(rec));
  };
  for (;;) {
    // Every complete line in the buffer.
    size_t start = 0;
    for (size_t i = 0; i < have; i++) {
      if (buf[i] == '\n') {
        decode_line(std::string_view(buf.data() + start, i - start));
        start = i + 1;
      }
    }
    // Moves the unfinished tail to the front, making room for the next read.
    if (start > 0) {
      std::copy(buf.begin() + static_cast<long>(start), buf.begin() + static_cast<long>(have), buf.begin());
      have -= start;
    }
    if (eof) {
      if (have > 0) decode_line(std::string_view(buf.data(), have));
      break;
    }
    // A full buffer holds one unfinished line, so it doubles: 64 KiB, 128 KiB and so on up to 1
    // MiB, five doublings.
    if (have == buf.size()) {
      if (buf.size() >= kLineMax) break;  // a line longer than the limit
      buf.resize(std::min(buf.size() * 2, kLineMax));
    }
    // A 0-byte read marks the end; the next pass then decodes a last line that has no line feed.
    size_t n = std::fread(buf.data() + have, 1, buf.size() - have, f);
    have += n;
    if (n == 0) eof = true;
  }
  std::fclose(f);
  return out;
}

// Walks from the end so the newest record comes first; n of 0 or less gives an empty list.
std::vector<JobRecord> RecentJobs(const std::string& path, int n) {
  std::vector<JobRecord> all = readJobs(path);
  std::vector<JobRecord> out;
  for (auto it = all.rbegin(); it != all.rend() && static_cast<int>(out.size()) < n; ++it) out.push_back(*it);
  return out;
}

// An empty path turns logging off; the time is filled in before taking the lock.
void JobLog::Add(JobRecord record) {
  if (path_.empty()) return;
  if (record.Time.empty()) record.Time = base::NowLocal(base::TimeLayout::kDateTimeSeconds);
  std::lock_guard lock(mu_);
  std::vector<JobRecord> recs = readJobs(path_);
  recs.push_back(std::move(record));
  // Keeps only the newest max_ records, with a negative max_ read as 0. For example, with max_ 200
  // and 201 records, first is 1 and the oldest record is dropped.
  size_t first = recs.size() > static_cast<size_t>(max_ < 0 ? 0 : max_) ? recs.size() - static_cast<size_t>(max_ < 0 ? 0 : max_) : 0;
  // The whole file is rebuilt and replaced in one call; folder and write errors are ignored.
  std::string text;
  for (size_t i = first; i < recs.size(); i++) {
    text += EncodeJobRecord(recs[i]);
    text.push_back('\n');
  }
  (void)base::MakeDirs(base::DirName(path_));
  (void)base::ReplaceFile(path_, text, base::FileAccess::kDefault);
}

}  // namespace rprint
