// What a picture costs Premiere Pro's or After Effects' video thread, per
// picture at 1080p and 4K, each as a ratio to memcpy of the source bytes in
// the same run:
//  - CopyPPixToSurface, 'BGra' floats to 'l10r' (rows on every CPU) and
//    'bgra' to 'BGRA' (one reflection);
//  - the whole PushVideo call of the plug-in inside premiere-host's host
//    library, with a receiver in this process standing in for Studio.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "editors/transmit/pelko_transmit.h"
#include "hosts/premiere/host.h"
#include "platform/accel/vimage.h"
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

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  sendertest::PrivateRuntime runtime;
  setenv("HOME", runtime.path().c_str(), 1);  // no log configuration: logging off
  sendertest::ReceiverFixture receiver;
  if (!receiver.Start()) {
    std::fprintf(stderr, "no receiver\n");
    return 1;
  }
  std::printf("%u CPUs, median of %d passes, microseconds per picture\n", std::thread::hardware_concurrency(),
              passes);
  std::printf("%-10s %-5s %10s %10s %8s %12s %8s %12s\n", "size", "host", "memcpy", "copy", "ratio",
              "PushVideo", "ratio", "one thread");
  for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    for (const PrPixelFormat format : {PrPixelFormat_BGRA_4444_32f, PrPixelFormat_BGRA_4444_8u}) {
      const bool isFloat = format == PrPixelFormat_BGRA_4444_32f;
      auto store = premierehost::RenderFrame(w, h, 0, format);
      const size_t bytes = store->bytes.size();
      std::vector<uint8_t> target(bytes);
      const double memcpyUs =
          MedianUs([&] { std::memcpy(target.data(), store->bytes.data(), bytes); }, passes);

      platform::IOSurfaceRef surface =
          platform::IOSurfaceCreate(w, h, isFloat ? platform::FourCC("l10r") : platform::FourCC("BGRA"), 4);
      const char* pixels = reinterpret_cast<const char*>(store->bytes.data());
      const double copyUs = MedianUs(
          [&] { pelko::CopyPPixToSurface(surface, pixels, store->rowBytes, w, h, isFloat); }, passes);
      // The same rows on this thread alone, for the parallel gain.
      double oneUs = copyUs;
      if (isFloat) {
        auto* base = static_cast<uint8_t*>(platform::IOSurfaceGetBaseAddress(surface));
        const size_t stride = platform::IOSurfaceGetBytesPerRow(surface);
        const uint8_t toArgb[4] = {3, 2, 1, 0};
        oneUs = MedianUs(
            [&] {
              for (int i = 0; i < h; ++i) {
                const vImage_Buffer src = {const_cast<char*>(pixels) + size_t(i) * size_t(store->rowBytes), 1,
                                           vImagePixelCount(w), size_t(store->rowBytes)};
                const vImage_Buffer dst = {base + size_t(h - 1 - i) * stride, 1, vImagePixelCount(w), stride};
                vImageConvert_ARGBFFFFToARGB2101010(&src, &dst, 0, 1023, toArgb, kvImageDoNotTile);
              }
            },
            passes);
      }
      platform::IOSurfaceRelease(surface);

      // The whole call, one picture in flight at a time as the host's
      // pacing allows: each push waits (untimed) for the send to finish.
      premierehost::HostConfig config;
      config.appCode = isFloat ? PELKO_PR_FOURCC('P', 'P', 'R', 'O') : PELKO_PR_FOURCC('F', 'X', 'T', 'C');
      double pushUs = -1;
      {
        premierehost::Host host(config);
        host.Enter(&xTransmitEntry);
        tmModule& m = host.module();
        tmInstance inst{};
        inst.inVideoWidth = w;
        inst.inVideoHeight = h;
        inst.inVideoFrameRate = premierehost::kTicksPerSecond / 60;
        m.CreateInstance(host.stdParms(), &inst);
        tmVideoMode mode{};
        m.QueryVideoMode(host.stdParms(), &inst, 0, &mode);
        m.ActivateDeactivate(host.stdParms(), &inst, 0, kPrFalse, kPrTrue);
        auto* record = static_cast<pelko::InstanceData*>(inst.ioPrivateInstanceData);
        int64_t frame = 0;
        std::vector<double> t;
        for (int i = 0; i <= passes; ++i) {
          tmLabeledFrame label{host.NewPicture(store), 0};
          tmPushVideo push{};
          push.inTime = frame++ * inst.inVideoFrameRate;
          push.inFrames = &label;
          push.inFrameCount = 1;
          const auto t0 = Clock::now();
          m.PushVideo(host.stdParms(), &inst, &push);
          t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          receiver.WaitForCount(pelko::MessageKind::Video, size_t(i) + 1, std::chrono::seconds(5));
          record->sender->SendQueue()->Sync([] {});
        }
        t.erase(t.begin());  // the first push also builds the pool
        std::sort(t.begin(), t.end());
        pushUs = t[t.size() / 2];
        m.DisposeInstance(host.stdParms(), &inst);
        receiver.Stop();
        receiver.Start();
      }
      std::printf("%-10s %-5s %10.0f %10.0f %7.2fx %12.0f %7.2fx %11.2fx\n",
                  (std::to_string(w) + "x" + std::to_string(h)).c_str(), isFloat ? "BGra" : "bgra", memcpyUs,
                  copyUs, copyUs / memcpyUs, pushUs, pushUs / memcpyUs, oneUs / memcpyUs);
    }
  }
  return 0;
}
