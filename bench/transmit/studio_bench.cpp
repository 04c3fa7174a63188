// Pictures from premiere-host into the headless Studio at 60 per second,
// 1920x1080 and 3840x2160: premiere-host plays a 60 fps sequence through the
// signed pelkoTransmit bundle, in Premiere Pro mode ('BGra' floats, sent as
// 'l10r') and in After Effects mode ('bgra' bytes, sent as 'BGRA'), while
// Studio with pelko-transmit shows the source on a 60 fps canvas. Figures per
// run:
//  - pushes per second the host managed, what the sender sent and dropped
//    (its one-second lines), what Studio counted as arrived, shown and
//    replaced (its one-second lines): sustained pictures without drops;
//  - latency from PushVideo returning (the sender's PostVideo is its last
//    step) to the canvas frame that draws the picture, median and p99: every
//    picture carries its number in its top left corner, and Studio's `trace`
//    gives each canvas frame's libobs timestamp (the tick that drew it);
//  - the machine's memory bandwidth in the same run (memcpy on every CPU)
//    and what the road's two picture copies (the plug-in's conversion into
//    the surface, Studio's upload into its texture) need of it per picture:
//    when they need a frame's time or more, 60 pictures a second cannot be
//    sustained on this machine whatever the code does.
//   transmit_studio_bench [seconds per run, default 10] [canvas, default 1920x1080]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosts/picture_stamp.h"
#include "hosts/premiere/host.h"
#include "hosts/studio/testkit/studio_run.h"
#include "hosts/studio/testkit/xvfb.h"
#include "tests/resolve_e2e/proc.h"

namespace {

namespace fs = std::filesystem;
namespace testkit = pelko::studio::testkit;
using namespace std::chrono_literals;
using resolve_e2e::Proc;

constexpr int kFps = 60;

// Per line containing `marker`: the number after each counter name.
std::vector<std::map<std::string, long>> Counters(const std::vector<std::string>& lines,
                                                  const std::string& marker,
                                                  const std::vector<std::string>& names) {
  std::vector<std::map<std::string, long>> out;
  for (const auto& l : lines) {
    if (l.find(marker) == std::string::npos) continue;
    auto& values = out.emplace_back();
    for (const auto& n : names) {
      std::smatch m;
      values[n] = std::regex_search(l, m, std::regex(n + " (\\d+)")) ? std::stol(m[1]) : 0;
    }
  }
  return out;
}

// Mean per second over the full seconds (the first and last line cover part
// of a second).
double PerSecond(const std::vector<std::map<std::string, long>>& lines, const std::string& name) {
  if (lines.size() < 3) return 0;
  double sum = 0;
  for (size_t i = 1; i + 1 < lines.size(); ++i) sum += double(lines[i].at(name));
  return sum / double(lines.size() - 2);
}

long Total(const std::vector<std::map<std::string, long>>& lines, const std::string& name) {
  long sum = 0;
  for (const auto& l : lines) sum += l.at(name);
  return sum;
}

using pelko::stamp::Percentile;

// GB/s moved (read plus written) by memcpy of `bytes` split into one band
// per CPU, median of a few passes: the bandwidth all copies share.
double MemcpyGBs(size_t bytes) {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  std::vector<uint8_t> from(bytes, 0x5a), to(bytes, 0);
  const size_t band = (bytes / cpus + 63) & ~size_t(63);
  std::vector<double> seconds;
  for (int pass = 0; pass < 7; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t at = 0; at < bytes; at += band)
      threads.emplace_back(
          [&, at] { std::memcpy(to.data() + at, from.data() + at, std::min(band, bytes - at)); });
    for (auto& t : threads) t.join();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return 2.0 * double(bytes) / seconds[seconds.size() / 2] / 1e9;
}

// Bytes read and written per pixel by the road's picture copies: the
// plug-in's conversion ('BGra' floats to 'l10r', or 'bgra' to 'BGRA') and
// Studio's upload of the 4-byte surface into its texture. The GL draw and
// the sender's stamp add a little more.
int RoadBytesPerPixel(const std::string& app) {
  const int source = app == "premiere" ? 16 : 4;
  return source + 4 + 4 + 4;
}

void PrintMemoryBudget(int w, int h) {
  const double gbs = MemcpyGBs(size_t(w) * size_t(h) * 16);
  const double frameMs = 1000.0 / kFps;
  std::printf("memory at %dx%d: memcpy on every CPU moves %.1f GB/s (read + written, this run)\n", w, h, gbs);
  for (const std::string app : {"premiere", "aftereffects"}) {
    const double mb = double(w) * h * RoadBytesPerPixel(app) / 1e6;
    const double ms = mb / 1e3 / gbs * 1e3;
    std::printf(
        "  %-12s the copies move %.0f MB per picture: %.1f ms = %.2f of a frame, at most %.0f pictures/s\n",
        app.c_str(), mb, ms, ms / frameMs, 1000.0 / ms);
  }
}

struct Setup {
  std::string display, dir, home;
  int seconds, canvasW, canvasH;
};

bool Run(const Setup& s, const std::string& app, int w, int h) {
  fs::remove_all(s.home + "/.pelko-monitor/logs");
  const std::string traceFile = s.dir + "/trace.txt", pushFile = s.dir + "/pushes.txt";
  const std::string canvas = std::to_string(s.canvasW) + "x" + std::to_string(s.canvasH);
  Proc studio({testkit::StudioExecutable(), "--plugins", testkit::BuildPluginDir(), "--log-level", "debug",
               "--canvas", canvas, "--fps", std::to_string(kFps), "-"},
              {"XDG_RUNTIME_DIR=" + s.dir, "DISPLAY=" + s.display});
  if (!studio.WaitPrefix("ready", 120s)) {
    std::fprintf(stderr, "Studio did not start:\n%s", studio.Text().c_str());
    return false;
  }
  // An 8-bit canvas the trace can read.
  studio.Send("canvas " + std::to_string(s.canvasW) + " " + std::to_string(s.canvasH) +
              " fps=" + std::to_string(kFps) + " format=bgra");
  studio.Send("create s pelko_" + app + "_source");
  studio.Send("air s on");
  if (!studio.WaitPrefix("air s on", 60s)) {
    std::fprintf(stderr, "Studio did not take the source on air:\n%s", studio.Text().c_str());
    return false;
  }
  // The stamp's blocks as the canvas shows them: a source on an output
  // channel is drawn at its own size from the top left corner, never scaled,
  // so a 4K picture on a 1080p canvas shows its top left quarter 1:1.
  const int block = premierehost::kStampBlock;
  studio.Send("trace " + traceFile + " " + std::to_string((s.seconds + 10) * 1000) +
              " row=" + std::to_string(block / 2) + " step=" + std::to_string(block) +
              " count=" + std::to_string(premierehost::kStampBits));
  std::this_thread::sleep_for(1s);

  Proc host({PREMIERE_HOST, "--app", app, "--size", std::to_string(w) + "x" + std::to_string(h), "--rate",
             std::to_string(kFps), "--frames", std::to_string(s.seconds * kFps), "--distinct", "2", "--stamp",
             "--push-log", pushFile, "--linger", "1.5"},
            {"XDG_RUNTIME_DIR=" + s.dir, "HOME=" + s.home});
  const int code = host.Finish(std::chrono::seconds(s.seconds * 10 + 120));
  const bool traced = studio.WaitPrefix("traced ", std::chrono::seconds(s.seconds + 120)).has_value();
  studio.Send("quit");
  studio.Finish(120s);
  if (code != 0 || !traced) {
    std::fprintf(stderr, "premiere-host (%d) or the trace failed:\n%s\n%s", code, host.Text().c_str(),
                 studio.Text().c_str());
    return false;
  }

  double pushesPerSecond = 0;
  for (const auto& l : host.With("played: ")) {
    std::smatch m;
    if (std::regex_search(l, m, std::regex("pushes=(\\d+) .*seconds=([0-9.]+)")))
      pushesPerSecond = std::stod(m[1]) / std::stod(m[2]);
  }
  std::vector<std::string> senderLines;
  {
    std::ifstream log(s.home + "/.pelko-monitor/logs/transmit.log");
    for (std::string l; std::getline(log, l);) senderLines.push_back(l);
  }
  const std::vector<std::string> dropNames = {"busy", "no buffer", "copy", "scrub", "no studio"};
  std::vector<std::string> names = {"sent"};
  names.insert(names.end(), dropNames.begin(), dropNames.end());
  const auto sender = Counters(senderLines, "1s video: ", names);
  const auto seen =
      Counters(studio.Lines(), "pelko-transmit: " + app + " 1s: ", {"arrived", "shown", "replaced"});
  long drops = 0;
  std::string reasons;
  for (const auto& d : dropNames) {
    drops += Total(sender, d);
    if (Total(sender, d)) reasons += " " + d + " " + std::to_string(Total(sender, d));
  }

  // Push times by frame number, and the first canvas frame showing each.
  std::vector<double> latencyMs;
  for (const auto& [drawn, ms] :
       pelko::stamp::Latencies(pelko::stamp::ReadHandOvers(pushFile), pelko::stamp::ReadDrawn(traceFile, 0)))
    latencyMs.push_back(ms);

  std::printf("%-12s %4dx%-5d %8.1f %8.1f %9.1f %8.1f %9.1f %6ld %8.1f %8.1f %7zu |%s\n", app.c_str(), w, h,
              pushesPerSecond, PerSecond(sender, "sent"), PerSecond(seen, "arrived"),
              PerSecond(seen, "shown"), PerSecond(seen, "replaced"), drops, Percentile(latencyMs, 0.5),
              Percentile(latencyMs, 0.99), latencyMs.size(), reasons.empty() ? " none" : reasons.c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Setup s;
  s.seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
  s.canvasW = 1920, s.canvasH = 1080;
  if (argc > 2 && std::sscanf(argv[2], "%dx%d", &s.canvasW, &s.canvasH) != 2) {
    std::fprintf(stderr, "usage: transmit_studio_bench [seconds] [WIDTHxHEIGHT canvas]\n");
    return 2;
  }
  testkit::XDisplay display;
  std::string error;
  if (!display.Start(&error)) {
    std::fprintf(stderr, "no X display: %s\n", error.c_str());
    return 1;
  }
  s.display = display.name();
  s.dir = testkit::MakeTempDir("transmit-bench");
  fs::permissions(s.dir, fs::perms::owner_all, fs::perm_options::replace);
  s.home = s.dir + "/home";
  const std::string mediacore = s.home + "/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore";
  fs::create_directories(mediacore);
  fs::copy(PELKO_TRANSMIT_BUNDLE, mediacore + "/pelkoTransmit.bundle", fs::copy_options::recursive);
  fs::create_directories(s.home + "/.pelko-monitor");
  std::ofstream(s.home + "/.pelko-monitor/pelko-monitor.config") << R"({"logging": {"level": "debug"}})";

  std::printf(
      "premiere-host -> pelkoTransmit -> Studio at %d pictures/s, %d s per run, canvas %dx%d at %d fps\n",
      kFps, s.seconds, s.canvasW, s.canvasH, kFps);
  std::printf("%-12s %-10s %8s %8s %9s %8s %9s %6s %8s %8s %7s | %s\n", "mode", "size", "pushes/s", "sent/s",
              "arrived/s", "shown/s", "replaced/s", "drops", "lat p50", "lat p99", "samples",
              "sender drops by reason");
  bool ok = true;
  for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}})
    for (const std::string app : {"premiere", "aftereffects"}) ok = Run(s, app, w, h) && ok;
  for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) PrintMemoryBudget(w, h);
  std::printf(
      "latency: PushVideo returned -> the canvas tick that drew the picture, ms; one frame is %.1f ms\n",
      1000.0 / kFps);
  fs::remove_all(s.dir);
  return ok ? 0 : 1;
}
