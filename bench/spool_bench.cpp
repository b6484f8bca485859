// PrintRaw on the CUPS adapter against `lp -o raw` of the same file, to the
// same private scheduler, in one run: wall time ratio and peak memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "base/fileio.h"
#include "rprint/spool.h"
#include "support/cups.h"
#include "support/testenv.h"

namespace {

// On Linux getrusage reports ru_maxrss in KiB as a high-water mark; for RUSAGE_CHILDREN it is the
// largest single child that has been waited for, not a sum.
long peakKiB(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  constexpr size_t kSize = 200u * 1000 * 1000;
  testsupport::CupsServer server;
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  auto sink = server.AddSinkQueue("Bench", {}, /*keepBytes=*/false);
  if (!sink) return 1;
  testsupport::TempDir tmp;
  std::string path = tmp.Join("job.bin");
  {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); i++) block[i] = char((i * 2654435761u) >> 13);
    // Writes whole 1 MiB blocks and then a short last one: 200,000,000 bytes is 190 blocks of
    // 1,048,576 plus a final 770,560 bytes.
    for (size_t done = 0; done < kSize; done += block.size()) out.write(block.data(), std::min(block.size(), kSize - done));
  }
  // The peak is taken after the file was written, so the growth printed later counts only what
  // PrintRaw pushes above this mark; it is zero if PrintRaw stays under it.
  long before = peakKiB(RUSAGE_SELF);

  auto spool = rprint::NewSystemSpooler();
  auto t0 = std::chrono::steady_clock::now();
  auto r = base::FileReader::Open(path);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  // The timed span t0 to t1 also includes opening the file.
  auto id = spool->PrintRaw("Bench", "bench", **r);
  auto t1 = std::chrono::steady_clock::now();
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().Message().c_str());
    return 1;
  }
  long ours = peakKiB(RUSAGE_SELF);
  (*sink)->WaitConnections(1, std::chrono::minutes(5));

  auto t2 = std::chrono::steady_clock::now();
  // The lp figure comes from RUSAGE_CHILDREN, so it covers only children already waited for.
  int rc = server.Tool({"lp", "-d", "Bench", "-o", "raw", path});
  auto t3 = std::chrono::steady_clock::now();
  long lp = peakKiB(RUSAGE_CHILDREN);
  (*sink)->WaitConnections(2, std::chrono::minutes(5));
  auto got = (*sink)->Received();

  double a = std::chrono::duration<double>(t1 - t0).count();
  double b = std::chrono::duration<double>(t3 - t2).count();
  // Counts as whole only when both jobs reached the sink at full size with equal checksums.
  std::printf("job %zu bytes; delivered %s\n", kSize,
              got.size() == 2 && got[0].bytes == kSize && got[1].bytes == kSize && got[0].crc == got[1].crc ? "both whole"
                                                                                                             : "NOT whole");
  std::printf("PrintRaw   %.3f s, peak RSS of this process %ld KiB (before %ld KiB, growth %ld KiB)\n", a, ours, before,
              ours - before);
  std::printf("lp -o raw  %.3f s, peak RSS of the largest child %ld KiB (exit %d)\n", b, lp, rc);
  // A ratio above 1 means PrintRaw took longer than lp.
  std::printf("wall time ratio PrintRaw / lp = %.2f\n", a / b);
  return 0;
}
