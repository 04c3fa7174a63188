// Per picture at 1080p and 4K: each vImage conversion against memcpy of the
// same source bytes in the same run, for every kernel the processor offers.
// Prints the median of several timed passes and the ratio to memcpy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/accel/isa.h"
#include "platform/accel/vimage.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs fn once untimed, then times each of the passes calls and returns the middle value after
// sorting. For an even count it takes the upper middle, e.g. 4 passes give index 2 of 0..3.
double MedianUs(const std::function<void()>& fn, int passes) {
  fn();  // warm caches and page tables
  std::vector<double> t;
  for (int i = 0; i < passes; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void Run(size_t w, size_t h, int passes) {
  // A source pixel is four 4-byte floats, so 16 bytes, and an output pixel takes 4. At 1920x1080
  // that is 33177600 source bytes, printed as 31 MB after the shift by 20.
  const size_t srcBytes = w * h * 16, dstBytes = w * h * 4;
  std::vector<float> src(w * h * 4);
  // Values run from -0.1 to 1.136, so some fall outside the [0, 1] range set by mn and mx below.
  for (size_t i = 0; i < src.size(); ++i) src[i] = float(i % 1237) / 1000.0f - 0.1f;
  std::vector<uint8_t> copy(srcBytes), dst(dstBytes), dst2(dstBytes);
  // Row bytes are width times bytes per pixel, with no padding between rows.
  vImage_Buffer s = {src.data(), h, w, w * 16}, d = {dst.data(), h, w, w * 4},
                d2 = {dst2.data(), h, w, w * 4};
  const Pixel_FFFF mx = {1, 1, 1, 1}, mn = {0, 0, 0, 0};
  // Channel orders handed to the two conversions, which both write the same d buffer.
  const uint8_t toBgra[4] = {2, 1, 0, 3}, toArgb[4] = {3, 2, 1, 0};

  double memcpySrc = MedianUs([&] { std::memcpy(copy.data(), src.data(), srcBytes); }, passes);
  double memcpyDst = MedianUs([&] { std::memcpy(dst2.data(), dst.data(), dstBytes); }, passes);
  std::printf("%zux%zu  memcpy %zu MB float picture: %.0f us; memcpy %zu MB 8-bit picture: %.0f us\n", w, h,
              srcBytes >> 20, memcpySrc, dstBytes >> 20, memcpyDst);
  // The scalar and SSE2 kernels are always timed. The wider ones are added only when BestIsa ranks
  // at or above them by the enum's integer value.
  std::vector<platform::accel::Isa> isas = {platform::accel::Isa::kScalar, platform::accel::Isa::kSse2};
  for (auto isa : {platform::accel::Isa::kAvx2, platform::accel::Isa::kAvx512}) {
    if (int(platform::accel::BestIsa()) >= int(isa)) isas.push_back(isa);
  }
  for (auto isa : isas) {
    platform::accel::PinIsa(isa);
    double to8 = MedianUs(
        [&] {
          // A nonzero vImage result is an error and aborts the run, so a failed call is never
          // timed.
          if (vImageConvert_ARGBFFFFtoARGB8888_dithered(&s, &d, mx, mn, kvImageConvert_DitherNone, toBgra,
                                                        kvImageDoNotTile))
            std::abort();
        },
        passes);
    double to10 = MedianUs(
        [&] {
          if (vImageConvert_ARGBFFFFToARGB2101010(&s, &d, 0, 1023, toArgb, kvImageDoNotTile)) std::abort();
        },
        passes);
    std::printf(
        "  %-6s ARGBFFFFtoARGB8888_dithered %7.0f us = %5.2f x memcpy(src)   "
        "ARGBFFFFToARGB2101010 %7.0f us = %5.2f x memcpy(src)\n",
        platform::accel::IsaName(isa), to8, to8 / memcpySrc, to10, to10 / memcpySrc);
  }
  // The loop left its last kernel pinned, so this restores the best one for the reflect timing.
  platform::accel::PinIsa(platform::accel::BestIsa());
  double reflect = MedianUs([&] { vImageVerticalReflect_ARGB8888(&d, &d2, kvImageNoFlags); }, passes);
  std::printf("  VerticalReflect_ARGB8888 %7.0f us = %5.2f x memcpy(8-bit picture)\n", reflect,
              reflect / memcpyDst);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for a non-numeric argument, which the next line raises to 1.
  int passes = argc > 1 ? std::atoi(argv[1]) : 15;
  if (passes < 1) passes = 1;
  std::printf("accel_bench: best kernel %s, %d passes, median\n",
              platform::accel::IsaName(platform::accel::BestIsa()), passes);
  Run(1920, 1080, passes);
  Run(3840, 2160, passes);
  return 0;
}
