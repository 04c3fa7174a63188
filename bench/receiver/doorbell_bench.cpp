// The listener thread's time per sound doorbell of 1024 stereo frames, against
// memcpy of the same 8 KiB measured in the same run:
//  - in this process: the ring read alone (AudioRingRead of 1024 frames);
//  - in the headless Studio: a signed sender process writes the test sound in
//    real time, 1024 frames and a doorbell at a time, into Studio's Premiere
//    source on air; the listener thread's processor time (the kernel's
//    schedstat of that thread) over the doorbells Studio counted.
//   bench_receiver_doorbell [seconds]   (default 10)
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "hosts/studio/testkit/studio_run.h"
#include "hosts/studio/testkit/xvfb.h"
#include "tests/studio_transmit/child.h"
#include "transport/audio_ring.h"

namespace {

using transmit_test::Child;
namespace testkit = pelko::studio::testkit;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrames = 1024;
constexpr size_t kBytes = size_t(kFrames) * pelko::kAudioRingBytesPerFrame;

// Nanoseconds on the processor per thread (tid -> name, ns) of process pid.
std::map<std::string, std::pair<std::string, long long>> ThreadCpu(pid_t pid) {
  std::map<std::string, std::pair<std::string, long long>> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm;
    long long ns = -1;
    std::getline(std::ifstream(tasks + "/" + e->d_name + "/comm"), comm);
    std::ifstream(tasks + "/" + e->d_name + "/schedstat") >> ns;
    out[e->d_name] = {comm, ns};
  }
  closedir(d);
  return out;
}

// Best of `rounds` rounds of `n` calls, in nanoseconds per call.
template <typename F>
double PerCall(int rounds, int n, F&& f) {
  double best = 1e18;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) f();
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n);
  }
  return best;
}

double MemcpyNs() {
  static std::vector<float> from(kBytes / 4, 0.25f), to(kBytes / 4);
  return PerCall(9, 20000, [] {
    std::memcpy(to.data(), from.data(), kBytes);
    asm volatile("" : : "r"(to.data()) : "memory");
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;

  // In process: the read alone, the producer's write outside the timing.
  std::vector<uint8_t> mapping(pelko::kAudioRingSize);
  pelko::AudioRingInitHeader(mapping.data());
  std::vector<float> block(kBytes / 4, 0.25f), out(size_t(pelko::kAudioRingMaxReadFrames) * 2);
  double readNs = 1e18;
  for (int r = 0; r < 9; ++r) {
    double sum = 0;
    for (int i = 0; i < 20000; ++i) {
      pelko::AudioRingWrite(mapping.data(), block.data(), kFrames, kBytes);
      const auto t0 = Clock::now();
      const uint32_t got = pelko::AudioRingRead(mapping.data(), 2, out.data());
      sum += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      if (got != kFrames) {
        std::fprintf(stderr, "ring read %u frames, not %u\n", got, kFrames);
        return 1;
      }
    }
    readNs = std::min(readNs, sum / 20000);
  }
  const double memcpyBefore = MemcpyNs();
  std::printf("1024 stereo float frames (%zu bytes)\n", kBytes);
  std::printf("  memcpy: %.0f ns\n", memcpyBefore);
  std::printf("  AudioRingRead in process: %.0f ns (%.2fx memcpy; includes one clock read)\n", readNs,
              readNs / memcpyBefore);

  // In Studio.
  testkit::XDisplay display;
  std::string error;
  if (!display.Start(&error)) {
    std::fprintf(stderr, "no display: %s\n", error.c_str());
    return 1;
  }
  const std::string runtime = testkit::MakeTempDir("doorbell-bench");
  Child studio({testkit::StudioExecutable(), "--plugins", testkit::BuildPluginDir(), "--log-level", "debug",
                "--canvas", "320x180", "--fps", "30", "-"},
               {"XDG_RUNTIME_DIR=" + runtime, "DISPLAY=" + display.name()});
  if (!studio.WaitPrefix("ready", 120)) {
    std::fprintf(stderr, "Studio did not start:\n%s\n", studio.Text().c_str());
    return 1;
  }
  studio.Send("create p pelko_premiere_source");
  studio.Send("air p on");
  studio.WaitPrefix("air p on");
  Child sender({std::string(PELKO_TEST_APPS) + "/TeamOne.app/Contents/MacOS/pelko-test-sender"},
               {"XDG_RUNTIME_DIR=" + runtime});
  sender.Command("lookup 30000");
  sender.Command("connect premiere");
  sender.Command("ring channels=2");
  // A first second maps the ring; the measured run follows.
  sender.Command("sound premiere 1 block=1024", 60);
  studio.Wait([](const std::string& l) { return l.find("premiere audio ring mapped") != std::string::npos; },
              30);
  const auto before = ThreadCpu(studio.pid());
  studio.Send("echo measured");
  studio.WaitPrefix("echo measured");
  const std::string result =
      sender.Command("sound premiere " + std::to_string(seconds) + " block=1024", seconds + 60);
  const auto after = ThreadCpu(studio.pid());
  sender.Command("deactivate premiere");
  studio.Send("quit");
  studio.Finish(120);

  // Doorbells Studio handled during the measured run: its one-second lines
  // after the mark (the last may spill a little past the run).
  long doorbells = 0, frames = 0, empty = 0;
  bool measuring = false;
  const std::regex line(
      "premiere 1s: .*audio: doorbells ([0-9]+), frames ([0-9]+), unread max [0-9]+, empty ([0-9]+)");
  std::smatch m;
  for (const std::string& l : studio.Lines()) {
    if (l == "echo measured") measuring = true;
    if (measuring && std::regex_search(l, m, line)) {
      doorbells += std::stol(m[1]);
      frames += std::stol(m[2]);
      empty += std::stol(m[3]);
    }
  }
  std::filesystem::remove_all(runtime);
  const double memcpyAfter = MemcpyNs();
  const double memcpyNs = std::min(memcpyBefore, memcpyAfter);
  // The listener thread's time; the other busy threads of Studio beside it.
  long long listener = -1;
  std::vector<std::pair<long long, std::string>> busy;
  for (const auto& [tid, named] : after) {
    const auto was = before.find(tid);
    if (was == before.end()) continue;
    const long long spent = named.second - was->second.second;
    if (named.first == "studio.listener") listener = std::max(listener, 0LL) + spent;
    busy.emplace_back(spent, named.first);
  }
  std::sort(busy.rbegin(), busy.rend());
  if (listener < 0 || doorbells == 0) {
    std::fprintf(stderr, "no listener thread or no doorbells (%s)\n", result.c_str());
    return 1;
  }
  const double perDoorbell = double(listener) / double(doorbells);
  std::printf("  Studio, %d s at 48 kHz (%s): %ld doorbells counted, %ld frames, %ld empty\n", seconds,
              result.c_str(), doorbells, frames, empty);
  std::printf(
      "  listener thread per doorbell: %.1f us (%.0fx memcpy of %.0f ns; wake-up, message, read, "
      "obs_source_output_audio)\n",
      perDoorbell / 1000.0, perDoorbell / memcpyNs, memcpyNs);
  std::printf("  Studio's busiest threads over the run (ms):");
  for (size_t i = 0; i < busy.size() && i < 6; ++i)
    std::printf(" %s %.1f;", busy[i].second.c_str(), busy[i].first / 1e6);
  std::printf("\n");
  return 0;
}
