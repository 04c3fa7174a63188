// pelko-stamp-latency: latency per picture from stamped pictures. Reads a
// Studio `trace` file and, per source, the host's hand-over log; prints for
// each source the number of pictures timed and the median and 99th
// percentile of their latency (hand-over to the canvas tick that drew them).
//   pelko-stamp-latency [--last-second] TRACE NAME LOG FIRST [NAME LOG FIRST]...
// FIRST is the index of the source's first stamp block among the trace's
// values. --last-second takes only the pictures drawn in the newest second
// of the trace (for live figures while both files grow).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hosts/picture_stamp.h"

int main(int argc, char** argv) {
  namespace stamp = pelko::stamp;
  int at = 1;
  const bool last_second = argc > 1 && std::strcmp(argv[1], "--last-second") == 0;
  if (last_second) ++at;
  if (argc - at < 4 || (argc - at - 1) % 3 != 0) {
    std::fprintf(stderr,
                 "usage: pelko-stamp-latency [--last-second] TRACE NAME LOG FIRST [NAME LOG FIRST]...\n");
    return 2;
  }
  const std::string trace = argv[at++];
  for (; at + 2 < argc; at += 3) {
    char* end = nullptr;
    const unsigned long first = std::strtoul(argv[at + 2], &end, 10);
    if (!*argv[at + 2] || *end) {
      std::fprintf(stderr, "pelko-stamp-latency: bad first block index: %s\n", argv[at + 2]);
      return 2;
    }
    const auto samples = stamp::Latencies(stamp::ReadHandOvers(argv[at + 1]), stamp::ReadDrawn(trace, first));
    int64_t newest = 0;
    for (const auto& [drawn, ms] : samples) newest = std::max(newest, drawn);
    std::vector<double> ms;
    for (const auto& [drawn, value] : samples) {
      if (!last_second || drawn > newest - 1000000000) ms.push_back(value);
    }
    std::printf("%s pictures %zu median %.1f p99 %.1f\n", argv[at], ms.size(), stamp::Percentile(ms, 0.5),
                stamp::Percentile(ms, 0.99));
  }
  return 0;
}
