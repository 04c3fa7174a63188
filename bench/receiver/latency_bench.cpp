// A sender process streams pictures at 60 per second into the headless Studio
// for a few seconds per size: the module's own statistics lines (sent to
// shown latency, shown, replaced), the listener thread's processor time per
// picture, read from the kernel's schedstat of that thread, and the latency of
// every picture, median and p99: each carries its number at its top left, the
// sender logs when its send returned, and Studio's `trace` gives the libobs
// timestamp of the canvas tick that first drew it.
//   bench_receiver_latency [seconds per run, default 6] [BGRA|l10r] [WIDTHxHEIGHT]
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hosts/picture_stamp.h"
#include "hosts/studio/testkit/studio_run.h"
#include "hosts/studio/testkit/xvfb.h"
#include "tests/studio_transmit/child.h"

namespace {

using transmit_test::Child;
namespace testkit = pelko::studio::testkit;

// Nanoseconds on the processor of the thread called `name` in process pid.
long long ThreadCpuNs(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (!d) return -1;
  long long ns = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm;
    std::getline(std::ifstream(tasks + "/" + e->d_name + "/comm"), comm);
    if (comm != name) continue;
    std::ifstream(tasks + "/" + e->d_name + "/schedstat") >> ns;
  }
  closedir(d);
  return ns;
}

// Per picture drawn: the first canvas tick showing its number minus the time
// its send returned, in ms; pictures of the first second (the source is
// still starting) left out.
std::vector<double> StampedLatencies(const std::string& traceFile, const std::string& stampFile) {
  const auto drawn = pelko::stamp::ReadDrawn(traceFile, 0);
  std::map<int64_t, int64_t> late;
  for (const auto& [number, ns] : drawn) {
    if (number > 60) late.emplace(number, ns);
  }
  std::vector<double> ms;
  for (const auto& [at, latency] : pelko::stamp::Latencies(pelko::stamp::ReadHandOvers(stampFile), late))
    ms.push_back(latency);
  return ms;
}

struct Second {
  long arrived, shown, replaced, repeated, avg_ms, max_ms, wait_ms;
};

// A run that yields no figures says so on standard output, where its figures
// would have been, and leaves the details on standard error.
void NoFigures(const char* format, int w, int h, int seconds, const std::string& why,
               const std::string& details) {
  std::printf("%s %dx%d at 60/s for %d s: no figures, %s\n", format, w, h, seconds, why.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "%s %dx%d: %s\n%s\n", format, w, h, why.c_str(), details.c_str());
}

void Run(testkit::XDisplay& display, const std::string& sender_app, const char* format, int w, int h,
         int seconds) {
  // A display that stopped answering would keep Studio from starting.
  display.RenewIfSilent(10000);
  const std::string runtime = testkit::MakeTempDir("recv-bench");
  Child studio({testkit::StudioExecutable(), "--plugins", testkit::BuildPluginDir(), "--log-level", "debug",
                "--canvas", "1920x1080", "--fps", "60", "-"},
               {"XDG_RUNTIME_DIR=" + runtime, "DISPLAY=" + display.name()});
  if (!studio.WaitPrefix("ready", 120)) {
    NoFigures(format, w, h, seconds, "Studio did not start", studio.Text());
    std::filesystem::remove_all(runtime);
    return;
  }
  // An 8-bit canvas the trace can read. A source on an output channel is
  // drawn at its own size from the top left corner, so the stamp's 8x8
  // blocks stay 8x8 at every picture size.
  studio.Send("canvas 1920 1080 fps=60 format=bgra");
  studio.Send("create p pelko_premiere_source");
  studio.Send("air p on");
  studio.WaitPrefix("air p on");
  const std::string traceFile = runtime + "/trace.txt", stampFile = runtime + "/stamps.txt";
  studio.Send("trace " + traceFile + " " + std::to_string((seconds + 8) * 1000) + " row=" +
              std::to_string(pelko::stamp::kBlock / 2) + " step=" + std::to_string(pelko::stamp::kBlock) +
              " count=" + std::to_string(pelko::stamp::kBits));
  Child sender({sender_app}, {"XDG_RUNTIME_DIR=" + runtime});
  sender.Command("lookup 30000");
  sender.Command("connect premiere");
  const long long before = ThreadCpuNs(studio.pid(), "studio.listener");
  const std::string result =
      sender.Command("stream premiere " + std::string(format) + " " + std::to_string(w) + " " +
                         std::to_string(h) + " 60 " + std::to_string(seconds) + " stamps=" + stampFile,
                     seconds + 60);
  const long long after = ThreadCpuNs(studio.pid(), "studio.listener");
  const bool traced = studio.WaitPrefix("traced ", seconds + 120).has_value();
  if (!traced) std::fprintf(stderr, "%s %dx%d: Studio's trace did not end\n", format, w, h);
  sender.Command("deactivate premiere");
  studio.Send("frames 130");
  studio.WaitPrefix("frames", 120);
  studio.Send("quit");
  studio.Finish(120);

  long sent = 0;
  std::smatch m;
  if (std::regex_search(result, m, std::regex("sent=([0-9]+)"))) sent = std::stol(m[1]);
  const std::regex line(
      "premiere 1s: arrived ([0-9]+) .*shown ([0-9]+), replaced ([0-9]+), repeated ticks ([0-9]+), latency "
      "([0-9]+)/([0-9]+) ms avg/max, wait max ([0-9]+) ms");
  std::vector<Second> secs;
  for (const std::string& l : studio.Lines()) {
    if (std::regex_search(l, m, line)) {
      secs.push_back({std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4]), std::stol(m[5]),
                      std::stol(m[6]), std::stol(m[7])});
    }
  }
  // The first and last seconds are partial.
  if (secs.size() > 2) secs = std::vector<Second>(secs.begin() + 1, secs.end() - 1);
  long arrived = 0, shown = 0, replaced = 0, repeated = 0, max_ms = 0, wait_ms = 0, avg_lo = 1 << 30,
       avg_hi = 0;
  double avg_sum = 0;
  for (const Second& s : secs) {
    arrived += s.arrived;
    shown += s.shown;
    replaced += s.replaced;
    repeated += s.repeated;
    max_ms = std::max(max_ms, s.max_ms);
    wait_ms = std::max(wait_ms, s.wait_ms);
    avg_lo = std::min(avg_lo, s.avg_ms);
    avg_hi = std::max(avg_hi, s.avg_ms);
    avg_sum += double(s.avg_ms) * s.shown;
  }
  const size_t n = secs.size() ? secs.size() : 1;
  std::printf("%s %dx%d at 60/s for %d s (%s)\n", format, w, h, seconds, result.c_str());
  std::printf("  per full second (%zu): arrived %.1f, shown %.1f, replaced %.1f, repeated ticks %.1f\n",
              secs.size(), double(arrived) / n, double(shown) / n, double(replaced) / n,
              double(repeated) / n);
  std::printf("  latency sent->shown: avg %.1f ms (per-second avg %ld..%ld), max %ld ms; wait max %ld ms\n",
              shown ? avg_sum / shown : 0.0, secs.empty() ? 0 : avg_lo, avg_hi, max_ms, wait_ms);
  if (before >= 0 && after >= 0 && sent > 0) {
    std::printf("  listener thread: %.1f us per picture\n", double(after - before) / 1000.0 / double(sent));
  }
  std::vector<double> latencyMs = StampedLatencies(traced ? traceFile : "", stampFile);
  std::printf(
      "  latency send returned->drawn (stamped, %zu pictures after the first second): median %.1f ms, p99 "
      "%.1f ms, max %.1f ms\n",
      latencyMs.size(), pelko::stamp::Percentile(latencyMs, 0.5), pelko::stamp::Percentile(latencyMs, 0.99),
      pelko::stamp::Percentile(latencyMs, 1.0));
  std::filesystem::remove_all(runtime);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 6;
  // Optionally one format and one size only.
  const std::string onlyFormat = argc > 2 ? argv[2] : "", onlySize = argc > 3 ? argv[3] : "";
  testkit::XDisplay display;
  std::string error;
  if (!display.Start(&error)) {
    std::fprintf(stderr, "no display: %s\n", error.c_str());
    return 1;
  }
  const std::string app = std::string(PELKO_TEST_APPS) + "/TeamOne.app/Contents/MacOS/pelko-test-sender";
  for (auto [w, h] : {std::pair<int, int>{1920, 1080}, {3840, 2160}}) {
    for (const char* format : {"BGRA", "l10r"}) {
      if ((onlyFormat.empty() || onlyFormat == format) &&
          (onlySize.empty() || onlySize == std::to_string(w) + "x" + std::to_string(h)))
        Run(display, app, format, w, h, seconds);
    }
  }
  return 0;
}
