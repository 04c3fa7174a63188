// What the CPU tap costs a render, per picture at 1080p and 4K, each as a
// ratio to memcpy of the source bytes in the same run:
//  - pass-through and tap as the effect's own timing line reports it (lock,
//    row copy and conversion in bands on the host's threads, unlock), with
//    one thread and with every CPU the host offers;
//  - the BGRA conversion alone (every row, upright, one thread);
//  - the tap on every CPU with the pass-through stored through the cache
//    instead of streamed.
// The effect runs inside resolve-host's host library in this process, with
// a private runtime folder (no Studio) and the plug-in log on.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "editors/resolve/pelko_resolve.h"
#include "editors/resolve/picture_conversion.h"
#include "hosts/resolve/bars.h"
#include "hosts/resolve/host.h"
#include "platform/accel/isa.h"
#include "transport/log.h"
#include "transport/tests/receiver_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double MedianUs(const std::function<void()>& fn, int passes) {
  fn();
  std::vector<double> t;
  for (int i = 0; i < passes; ++i) {
    const auto t0 = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool Ok(OfxStatus st) {
  return st == kOfxStatOK || st == kOfxStatReplyDefault;
}

// Renders `renders` frames through the effect and returns the mean of the
// timing lines it logged (microseconds per picture), or -1.
double TimingLine(int w, int h, unsigned threads, int renders, const std::string& logPath) {
  resolvehost::HostConfig cfg;
  cfg.width = w;
  cfg.height = h;
  cfg.rate = 1000;  // a hold of 1 ms: the pool never runs dry between renders
  cfg.threads = threads;
  cfg.verify = false;
  resolvehost::Host host(cfg);
  OfxPlugin* plugin = OfxGetPlugin(0);
  plugin->setHost(host.ofxHost());
  host.SetEntry(plugin->mainEntry);
  if (!Ok(host.Call(kOfxActionLoad, nullptr)) ||
      !Ok(host.Call(kOfxActionDescribe, host.descriptor().handle())))
    return -1;
  auto context = host.NewContextDescriptor();
  resolvehost::PropSet in(resolvehost::PropSet::Kind::kArgs);
  in.SetString(kOfxImageEffectPropContext, {kOfxImageEffectContextFilter});
  if (!Ok(host.Call(kOfxImageEffectActionDescribeInContext, context->handle(), in.handle()))) return -1;
  host.SetContextDescriptor(std::move(context));
  auto instance = host.MakeInstance(0, {});
  if (!Ok(host.Call(kOfxActionCreateInstance, instance->handle()))) return -1;

  pelko::LogFlush();
  size_t before = 0;
  {
    std::ifstream log(logPath);
    for (std::string line; std::getline(log, line);) ++before;
  }
  for (int f = 0; f < renders; ++f) {
    host.Render(*instance, f, 1.0, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the held picture goes on
  }
  host.Call(kOfxActionDestroyInstance, instance->handle());
  while (!pelko::SharedCtx::Get().weak.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  host.Call(kOfxActionUnload, nullptr);

  pelko::LogFlush();
  const std::regex re("CPU pass-through and tap \\d+x\\d+ took (\\d+) us per picture");
  std::ifstream log(logPath);
  size_t n = 0;
  double sum = 0;
  int lines = 0;
  for (std::string line; std::getline(log, line);) {
    if (n++ < before) continue;
    std::smatch m;
    if (std::regex_search(line, m, re)) {
      sum += std::stod(m[1]);
      ++lines;
    }
  }
  return lines ? sum / lines : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int renders = argc > 1 ? std::max(25, std::atoi(argv[1]) / 25 * 25) : 100;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  sendertest::PrivateRuntime runtime;  // no Studio here: pictures are dropped as NoStudio
  const std::string home = runtime.path() + "/home";
  std::filesystem::create_directories(home + "/.pelko-monitor");
  setenv("HOME", home.c_str(), 1);
  std::ofstream(home + "/.pelko-monitor/pelko-monitor.config") << R"({"logging": {"level": "debug"}})";
  pelko::LogRefresh();
  const std::string logPath = home + "/.pelko-monitor/logs/transmit.log";
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());

  std::printf(
      "pelkoResolve CPU tap, per picture (%d renders per figure, median of %d rounds; %u CPUs; "
      "kernels %s)\n",
      renders, rounds, cpus, platform::accel::IsaName(platform::accel::ActiveIsa()));
  std::printf("%-10s %12s %14s %8s %14s %8s %14s %8s %12s\n", "size", "memcpy us", "tap 1T us", "ratio",
              "tap allT us", "ratio", "convert us", "ratio", "plain allT");
  for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    const int w = width, h = height;
    const size_t bytes = size_t(w) * size_t(h) * 16;
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    const auto copy = [&] { return MedianUs([&] { std::memcpy(b.data(), a.data(), bytes); }, 9); };

    resolvehost::Frame bars;
    resolvehost::DrawBars(bars, w, h, 7);
    std::vector<uint8_t> bgra(size_t(w) * size_t(h) * 4);
    // Each figure against the memcpy measured right before and after it: the
    // machine's speed drifts with its other work.
    std::vector<double> copyUs, tap1, tapAll, convert, plainAll;
    for (int r = 0; r < rounds; ++r) {
      const double c0 = copy();
      const double t1 = TimingLine(w, h, 1, renders, logPath);
      const double ta = TimingLine(w, h, cpus, renders, logPath);
      const double cv = MedianUs(
          [&] {
            for (int y = 0; y < h; ++y)
              pelko::ConvertRowToBgra(bars.Row(y), bgra.data() + size_t(h - 1 - y) * size_t(w) * 4, w);
          },
          9);
      // The pass-through copy stored through the cache, for comparison.
      platform::accel::StreamCopies(false);
      const double pa = TimingLine(w, h, cpus, renders, logPath);
      platform::accel::StreamCopies(true);
      const double c = (c0 + copy()) / 2;
      copyUs.push_back(c);
      tap1.push_back(t1 / c);
      tapAll.push_back(ta / c);
      convert.push_back(cv / c);
      plainAll.push_back(pa / c);
    }
    const double c = Median(copyUs);
    std::printf("%4dx%-5d %12.0f %14.0f %8.2f %14.0f %8.2f %14.0f %8.2f %11.2fx\n", w, h, c, Median(tap1) * c,
                Median(tap1), Median(tapAll) * c, Median(tapAll), Median(convert) * c, Median(convert),
                Median(plainAll));
  }
  std::printf(
      "ratios: to memcpy of the source bytes (16 per pixel) in the same round; the tap reads them\n"
      "once and writes them (the pass-through) plus 4 bytes per pixel (the surface)\n");
  return 0;
}
