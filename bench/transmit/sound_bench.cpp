// Sound beside pictures through Studio's output. premiere-host plays 60
// pictures a second with 48 kHz sound through the signed pelkoTransmit bundle
// into the headless Studio; every picture carries its number in its corner and
// the sound's right channel the position marker, and Studio's `trace` logs its
// program output as an encoder receives it (libobs timestamp and the time each
// sound block and picture left). Figures:
//  - latency from the ring write (PushAudio returned) to the sound block
//    leaving Studio's mix, median and p99, beside the same figure for the
//    pictures (PushVideo returned -> picture out) of the same run;
//  - the offset between a picture and the sound written with it, as the two
//    timestamps an encoder would put in a file, over the first and the last
//    stretch of the run: a difference between them is drift.
//   transmit_sound_bench [seconds]   (default 60; the drift run is 600)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

constexpr int kRate = 48000, kFps = 60, kPerFrame = kRate / kFps;
constexpr int kWidth = 320, kHeight = 180;

struct Chunk {    // one sound block of Studio's mix
  int64_t first;  // the host's sample number of its first frame
  uint32_t frames;
  int64_t ts, out;
};
struct Push {
  int64_t frame, videoNs, audioNs, firstSample;
};
struct Picture {
  int64_t ts, out;
};

using pelko::stamp::Percentile;
using pelko::stamp::Unwrap;

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
  testkit::XDisplay display;
  std::string error;
  if (!display.Start(&error)) {
    std::fprintf(stderr, "no X display: %s\n", error.c_str());
    return 1;
  }
  const std::string dir = testkit::MakeTempDir("sound-bench");
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  const std::string home = dir + "/home";
  const std::string mediacore = home + "/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore";
  fs::create_directories(mediacore);
  fs::copy(PELKO_TRANSMIT_BUNDLE, mediacore + "/pelkoTransmit.bundle", fs::copy_options::recursive);
  const std::string traceFile = dir + "/trace.txt", pushFile = dir + "/pushes.txt";

  Proc studio({testkit::StudioExecutable(), "--plugins", testkit::BuildPluginDir(), "--log-level", "debug",
               "--canvas", std::to_string(kWidth) + "x" + std::to_string(kHeight), "--fps", "60", "-"},
              {"XDG_RUNTIME_DIR=" + dir, "DISPLAY=" + display.name()});
  if (!studio.WaitPrefix("ready", 120s)) {
    std::fprintf(stderr, "Studio did not start:\n%s", studio.Text().c_str());
    return 1;
  }
  studio.Send("canvas " + std::to_string(kWidth) + " " + std::to_string(kHeight) + " fps=60 format=bgra");
  studio.Send("create p pelko_premiere_source");
  studio.Send("air p on");
  if (!studio.WaitPrefix("air p on", 60s)) {
    std::fprintf(stderr, "Studio did not take the source on air:\n%s", studio.Text().c_str());
    return 1;
  }
  studio.Send("trace " + traceFile + " " + std::to_string((seconds + 8) * 1000) +
              " row=" + std::to_string(premierehost::kStampBlock / 2) +
              " step=" + std::to_string(premierehost::kStampBlock) +
              " count=" + std::to_string(premierehost::kStampBits));
  std::this_thread::sleep_for(1s);
  Proc host({PREMIERE_HOST, "--size", std::to_string(kWidth) + "x" + std::to_string(kHeight), "--rate", "60",
             "--frames", std::to_string(seconds * kFps), "--distinct", "1", "--stamp", "--tone", "marker",
             "--push-log", pushFile, "--linger", "1"},
            {"XDG_RUNTIME_DIR=" + dir, "HOME=" + home});
  const int code = host.Finish(std::chrono::seconds(seconds * 3 + 120));
  const bool traced = studio.WaitPrefix("traced ", std::chrono::seconds(seconds + 120)).has_value();
  studio.Send("quit");
  studio.Finish(120s);
  const std::vector<std::string> studioLines = studio.Lines();
  if (code != 0 || !traced) {
    std::fprintf(stderr, "premiere-host (%d) or the trace failed:\n%s\n%s", code, host.Text().c_str(),
                 studio.Text().c_str());
    return 1;
  }

  std::vector<Push> pushes;
  {
    std::ifstream in(pushFile);
    std::string word;
    size_t k;
    for (Push p{}; in >> word >> k >> p.frame >> p.videoNs >> p.audioNs >> p.firstSample;)
      pushes.push_back(p);
  }
  std::vector<Chunk> chunks;
  std::map<int64_t, Picture> pictures;  // first picture out showing each frame number
  size_t broken = 0, silent = 0;
  {
    std::ifstream in(traceFile);
    int64_t lastFrame = 0;
    for (std::string line; std::getline(in, line);) {
      std::istringstream ls(line);
      std::string kind;
      int64_t ts = 0, out = 0;
      ls >> kind >> ts >> out;
      if (kind == "a") {
        uint32_t frames = 0;
        float left = 0, right0 = 0, right1 = 0;
        ls >> frames >> left >> right0 >> right1;
        const int64_t p0 = premierehost::MarkerPosition(right0), p1 = premierehost::MarkerPosition(right1);
        if (p0 < 0 || p1 < 0 || (p0 + frames - 1) % premierehost::kMarkerPeriod != p1) {
          ++(right0 == 0 && right1 == 0 ? silent : broken);
          continue;
        }
        const int64_t expected =
            chunks.empty() ? p0 : chunks.back().first + (ts - chunks.back().ts) * kRate / 1000000000;
        chunks.push_back({Unwrap(p0, premierehost::kMarkerPeriod, expected), frames, ts, out});
      } else if (kind == "v") {
        int64_t number = 0;
        int bit = 0;
        for (int value; ls >> value; ++bit) number |= int64_t(value > 128) << bit;
        if (bit != premierehost::kStampBits || number == 0) continue;  // frame 0 reads as an empty canvas
        number = Unwrap(number, int64_t(1) << premierehost::kStampBits, lastFrame);
        lastFrame = number;
        pictures.emplace(number, Picture{ts, out});
      }
    }
  }
  size_t gaps = 0;
  std::string gapText;
  for (size_t i = 1; i < chunks.size(); ++i) {
    const int64_t jump = chunks[i].first - (chunks[i - 1].first + chunks[i - 1].frames);
    if (jump == 0) continue;
    if (++gaps <= 10)
      gapText += "  discontinuity at " + std::to_string(double(chunks[i].ts - chunks.front().ts) / 1e9) +
                 " s: " + std::to_string(jump) + " frames\n";
  }

  // The chunk holding sample n, or null.
  auto holding = [&](int64_t n) -> const Chunk* {
    auto it = std::upper_bound(chunks.begin(), chunks.end(), n,
                               [](int64_t v, const Chunk& c) { return v < c.first; });
    if (it == chunks.begin()) return nullptr;
    --it;
    return n < it->first + it->frames ? &*it : nullptr;
  };
  std::vector<double> soundMs, pictureMs;
  std::vector<std::pair<double, double>> offsets;  // (seconds into the run, ms)
  const int64_t start = pushes.empty() ? 0 : pushes.front().videoNs;
  for (const Push& p : pushes) {
    const Chunk* c = holding(p.firstSample);
    if (c && p.audioNs) soundMs.push_back(double(c->out - p.audioNs) / 1e6);
    auto pic = pictures.find(p.frame);
    if (pic != pictures.end()) pictureMs.push_back(double(pic->second.out - p.videoNs) / 1e6);
    if (c && pic != pictures.end()) {
      const double soundTs = double(c->ts) + double(p.firstSample - c->first) * 1e9 / kRate;
      offsets.emplace_back(double(p.videoNs - start) / 1e9, (soundTs - double(pic->second.ts)) / 1e6);
    }
  }
  const double window = std::min(60.0, seconds / 4.0);
  std::vector<double> first, last;
  for (const auto& [t, ms] : offsets) {
    if (t < window) first.push_back(ms);
    if (t >= seconds - window) last.push_back(ms);
  }
  // Least-squares slope of the offset over the run.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [t, ms] : offsets) sx += t, sy += ms, sxx += t * t, sxy += t * ms;
  const double n = double(offsets.size());
  const double slope = n > 1 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : NAN;

  std::printf(
      "premiere-host %dx%d at %d pictures/s with 48 kHz stereo into Studio (canvas 60 fps) for %d s\n",
      kWidth, kHeight, kFps, seconds);
  std::printf(
      "  pushes %zu; Studio out: %zu sound blocks with the sound (%zu silent, %zu mixed, %zu "
      "discontinuities),"
      " %zu of the pictures\n",
      pushes.size(), chunks.size(), silent, broken, gaps, pictures.size());
  const double soundMed = Percentile(soundMs, 0.5), pictureMed = Percentile(pictureMs, 0.5);
  std::printf("  latency ring write -> Studio's sound out: median %.1f ms, p99 %.1f ms (%zu blocks)\n",
              soundMed, Percentile(soundMs, 0.99), soundMs.size());
  std::printf("  latency PushVideo -> Studio's picture out: median %.1f ms, p99 %.1f ms (%zu pictures)\n",
              pictureMed, Percentile(pictureMs, 0.99), pictureMs.size());
  std::printf("  ratio sound/picture latency (median): %.2fx\n", soundMed / pictureMed);
  std::printf(
      "  offset sound - picture in the output timestamps: first %.0f s median %.2f ms (p1 %.2f, p99 %.2f),"
      " last %.0f s median %.2f ms (p1 %.2f, p99 %.2f)\n",
      window, Percentile(first, 0.5), Percentile(first, 0.01), Percentile(first, 0.99), window,
      Percentile(last, 0.5), Percentile(last, 0.01), Percentile(last, 0.99));
  std::printf("  drift over %d s: %.2f ms (last - first median); fitted slope %.3f ms per hour\n", seconds,
              Percentile(last, 0.5) - Percentile(first, 0.5), slope * 3600.0);
  // The offset through the run, so a step can be told from a trend.
  const double stretch = std::max(5.0, seconds / 10.0);
  std::printf("  offset by stretch (ms, median [p1, p99]):");
  for (double from = 0; from < seconds; from += stretch) {
    std::vector<double> part;
    for (const auto& [t, ms] : offsets)
      if (t >= from && t < from + stretch) part.push_back(ms);
    std::printf(" %.0f-%.0f s %.2f [%.2f, %.2f];", from, from + stretch, Percentile(part, 0.5),
                Percentile(part, 0.01), Percentile(part, 0.99));
  }
  std::printf("\n");
  // What libobs said about the source's sound timing.
  size_t resyncs = 0;
  for (const std::string& l : studioLines) {
    if (l.find("TS_SMOOTHING_THRESHOLD") != std::string::npos && ++resyncs <= 10)
      std::printf("  Studio: %s\n", l.c_str());
    if (l.find("audio buffering") != std::string::npos || l.find("audio is lagging") != std::string::npos)
      std::printf("  Studio: %s\n", l.c_str());
  }
  std::printf(
      "  libobs re-timed the source's sound %zu times (timestamp off by more than its smoothing threshold)\n",
      resyncs);
  std::printf("%s", gapText.c_str());
  std::printf("  one sound block of the mix is %.2f ms, one picture %.2f ms\n", 1024.0 * 1000 / kRate,
              1000.0 / kFps);
  fs::remove_all(dir);
  return 0;
}
