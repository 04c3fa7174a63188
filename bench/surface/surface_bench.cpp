// What a receiver pays to turn a surface port into a mapped surface, and what
// a sender pays to take a buffer from its pool and give it back, next to a
// memcpy of the same picture (what a copying transport would spend).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/cvpool/cvpool.h"

using namespace platform;

namespace {

constexpr int32_t kW = 1920, kH = 1080;

void BM_SurfaceCreate(benchmark::State& state) {
  for (auto _ : state) {
    IOSurfaceRef s = IOSurfaceCreate(kW, kH, kCVPixelFormatType_32BGRA, 4);
    benchmark::DoNotOptimize(s);
    IOSurfaceRelease(s);
  }
}
BENCHMARK(BM_SurfaceCreate);

// Lookup checks the header, maps the file and reads one pixel row; release unmaps.
void BM_LookupFromFd(benchmark::State& state) {
  IOSurfaceRef s = IOSurfaceCreate(kW, kH, kCVPixelFormatType_32BGRA, 4);
  const int fd = IOSurfaceCopyFd(s);
  for (auto _ : state) {
    IOSurfaceRef t = IOSurfaceLookupFromFd(fd);
    benchmark::DoNotOptimize(static_cast<volatile uint8_t*>(IOSurfaceGetBaseAddress(t))[0]);
    IOSurfaceRelease(t);
  }
  close(fd);
  IOSurfaceRelease(s);
}
BENCHMARK(BM_LookupFromFd);

// The receiver's full round: port -> surface, use count up and down, release.
void BM_LookupFromMachPort(benchmark::State& state) {
  IOSurfaceRef s = IOSurfaceCreate(kW, kH, kCVPixelFormatType_32BGRA, 4);
  for (auto _ : state) {
    const mach_port_t port = IOSurfaceCreateMachPort(s);
    IOSurfaceRef t = IOSurfaceLookupFromMachPort(port);
    mach_port_deallocate(port);
    IOSurfaceIncrementUseCount(t);
    benchmark::DoNotOptimize(static_cast<volatile uint8_t*>(IOSurfaceGetBaseAddress(t))[0]);
    IOSurfaceDecrementUseCount(t);
    IOSurfaceRelease(t);
  }
  IOSurfaceRelease(s);
}
BENCHMARK(BM_LookupFromMachPort);

// Steady playback: take with the threshold of six, lock, unlock, give back.
void BM_PoolTakeReturn(benchmark::State& state) {
  CVPixelBufferAttributes attrs{kCVPixelFormatType_32BGRA, kW, kH, true, true};
  CVPixelBufferPoolRef pool = nullptr;
  CVPixelBufferPoolCreate(&attrs, &pool);
  std::vector<CVPixelBufferRef> inFlight(size_t(state.range(0)), nullptr);
  size_t next = 0;
  for (auto _ : state) {
    CVPixelBufferRelease(inFlight[next]);
    CVPixelBufferRef b = nullptr;
    if (CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, 6, &b) != kCVReturnSuccess) {
      state.SkipWithError("pool refused");
      break;
    }
    CVPixelBufferLockBaseAddress(b, 0);
    CVPixelBufferUnlockBaseAddress(b, 0);
    inFlight[next] = b;
    next = (next + 1) % inFlight.size();
  }
  for (CVPixelBufferRef b : inFlight) CVPixelBufferRelease(b);
  CVPixelBufferPoolRelease(pool);
}
BENCHMARK(BM_PoolTakeReturn)->Arg(1)->Arg(3)->Arg(5);

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<uint8_t> a(size_t(kW) * kH * 4, 1), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}
BENCHMARK(BM_MemcpyFrame);

}  // namespace

BENCHMARK_MAIN();
