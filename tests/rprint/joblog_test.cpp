/*
 * Tests the job log: the one-line JSON form of a JobRecord, how JobLog::Add appends and trims the
 * file to its newest records, and how readJobs and RecentJobs read the file back. Rec builds a
 * fixed record, so each test changes only the document name or the error. The tests cover trimming
 * at the limit, filling in a missing time, and skipping malformed or overlong lines. They also
 * check newest-first order and that concurrent Add calls from several threads all land.
 */
#include "rprint/joblog.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/fileio.h"
#include "support/testenv.h"

using rprint::JobLog;
using rprint::JobRecord;

namespace {
// Every field except Doc and Error is fixed. OK is true exactly when err is empty, and that
// decides whether the encoded line gets an "error" key.
JobRecord Rec(const std::string& doc, const std::string& err = "") {
  JobRecord r;
  r.Time = "2026-03-05 14:07:09";
  r.Dir = "in";
  r.Printer = "HP";
  r.Doc = doc;
  r.Peer = "HOST-B";
  r.Bytes = 100;
  r.Wire = 40;
  r.Millis = 12;
  r.OK = err.empty();
  r.Error = err;
  return r;
}
}  // namespace

TEST(JobLog, LineForm) {
  EXPECT_EQ(rprint::EncodeJobRecord(Rec("a<b>")),
            R"({"time":"2026-03-05 14:07:09","dir":"in","printer":"HP","doc":"a\u003cb\u003e","peer":"HOST-B",)"
            R"("bytes":100,"wire":40,"ms":12,"ok":true})");
  // A failed record ends with ok false and then the error text, which is written as is and not
  // escaped.
  EXPECT_EQ(rprint::EncodeJobRecord(Rec("d", "访问口令不对")),
            R"({"time":"2026-03-05 14:07:09","dir":"in","printer":"HP","doc":"d","peer":"HOST-B",)"
            R"("bytes":100,"wire":40,"ms":12,"ok":false,"error":"访问口令不对"})");
}

TEST(JobLog, AddKeepsTheNewestMax) {
  testsupport::DataFolder df;
  EXPECT_EQ(rprint::JobLogPath(), base::JoinPath(df.dataDir(), "jobs.log"));
  JobLog log(rprint::JobLogPath(), 300);
  // 301 adds into a limit of 300: doc1, the oldest, must be the one dropped, leaving doc2 through
  // doc301 in the order they were added.
  for (int i = 1; i <= 301; i++) log.Add(Rec("doc" + std::to_string(i)));
  auto all = rprint::readJobs(rprint::JobLogPath());
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(all.front().Doc, "doc2");
  EXPECT_EQ(all.back().Doc, "doc301");
  std::string text = testsupport::ReadAll(rprint::JobLogPath());
  // One line feed per record, including after the last, so the file is exactly 300 complete lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 300);
  EXPECT_EQ(text.back(), '\n');
}

TEST(JobLog, TimeStampedWhenMissing) {
  testsupport::TempDir d;
  JobLog log(d.Join("jobs.log"), 10);
  JobRecord r = Rec("x");
  // An empty Time makes Add stamp the record in the same layout. The second record already has a
  // time, and it keeps it.
  r.Time.clear();
  log.Add(r);
  log.Add(Rec("y"));
  auto all = rprint::readJobs(d.Join("jobs.log"));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(std::regex_match(all[0].Time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << all[0].Time;
  EXPECT_EQ(all[1].Time, "2026-03-05 14:07:09");
}

TEST(JobLog, BadLinesAreSkippedAndDroppedOnRewrite) {
  testsupport::TempDir d;
  std::string p = d.Join("jobs.log");
  std::string good1 = rprint::EncodeJobRecord(Rec("one"));
  std::string good2 = rprint::EncodeJobRecord(Rec("two"));
  // The file holds a CRLF ending, a non-JSON line, an empty line, a cut-off object, and an object
  // with differently cased keys plus an unknown key. The last line has no line feed. Only the
  // three readable records count, and DOC and Bytes still fill Doc and Bytes.
  testsupport::WriteAll(p, good1 + "\r\n" + "garbage\n\n{\"time\":\n" + R"({"DOC":"three","Bytes":5,"new":1})" +
                               "\n" + good2);  // last line without a line feed
  auto all = rprint::readJobs(p);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Doc, "one");
  EXPECT_EQ(all[1].Doc, "three");
  EXPECT_EQ(all[1].Bytes, 5);
  EXPECT_EQ(all[2].Doc, "two");
  JobLog log(p, 300);
  // Adding through JobLog rewrites the file from what reads back, so the unreadable lines vanish
  // and four records remain.
  log.Add(Rec("four"));
  std::string text = testsupport::ReadAll(p);
  EXPECT_EQ(text.find("garbage"), std::string::npos);
  EXPECT_EQ(rprint::readJobs(p).size(), 4u);
}

TEST(JobLog, LongLines) {
  testsupport::TempDir d;
  std::string p = d.Join("jobs.log");
  std::string good = rprint::EncodeJobRecord(Rec("before")) + "\n";
  // A 700 KiB record still reads (the buffer grows); a 2 MB line ends the
  // reading, keeping every record before it.
  JobRecord big = Rec(std::string(700 << 10, 'x'));
  // 700 << 10 is 716800 bytes of document name, which still reads. 2 << 20 is 2097152 bytes of
  // 'y', which stops the reading, so the good record after it is never returned.
  testsupport::WriteAll(p, good + rprint::EncodeJobRecord(big) + "\n" + std::string(2 << 20, 'y') + "\n" + good);
  auto all = rprint::readJobs(p);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Doc, "before");
  EXPECT_EQ(all[1].Doc.size(), 700u << 10);
}

TEST(JobLog, RecentJobsNewestFirst) {
  testsupport::TempDir d;
  std::string p = d.Join("jobs.log");
  // A log file that does not exist yet gives an empty list.
  EXPECT_TRUE(rprint::RecentJobs(p, 50).empty());
  JobLog log(p, 300);
  for (const char* doc : {"a", "b", "c"}) log.Add(Rec(doc));
  auto r = rprint::RecentJobs(p, 50);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Doc, "c");
  EXPECT_EQ(r[2].Doc, "a");
  // The limit of 2 returns only two of the three records.
  EXPECT_EQ(rprint::RecentJobs(p, 2).size(), 2u);
}

TEST(JobLog, ConcurrentAddsLoseNothingAndEmptyPathIsNoop) {
  testsupport::TempDir d;
  // The sub folder does not exist beforehand, so the 80 records read below also show that Add
  // creates it.
  JobLog log(d.Join("sub/jobs.log"), 300);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      // Four threads of 20 adds each make 80 records, well under the limit of 300, so any write
      // lost between threads shows as a smaller count.
      for (int i = 0; i < 20; i++) log.Add(Rec("t" + std::to_string(t)));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(rprint::readJobs(d.Join("sub/jobs.log")).size(), 80u);
  // An empty path turns the log off.
  JobLog none("", 300);
  none.Add(Rec("x"));  // nothing happens, nothing crashes
}
