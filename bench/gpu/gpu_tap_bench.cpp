// What the GPU tap costs, per picture at 1080p and 4K on the system default
// OpenCL device, each figure beside memcpy of the source bytes from the same
// run:
//  - the render call on the host's render thread in GPU mode (encode and
//    commit; the goal is well under a frame);
//  - GPU time from commit to completion of the tap's work alone (the
//    pass-through blit and TapConvert into an 'l10r' surface), and of the
//    blit alone;
//  - the whole GPU branch (render call, then the host waiting for its queue)
//    against the CPU branch (the same host with Metal off, all CPUs);
//  - the first render of a process with and without PrewarmMetalTap.
//  - a 4 KiB blit from commit to completion (with PoCL: the hop to the GPU
//    service; PELKO_GPU_IN_PROCESS=1 gives the in-process figures).
// The effect runs inside resolve-host's host library in this process, with
// a private runtime folder (no Studio: pictures are dropped as NoStudio after
// the work is done) and a kernel cache folder of its own.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "editors/resolve/metal_tap.h"
#include "editors/resolve/pelko_resolve.h"
#include "hosts/resolve/host.h"
#include "platform/gpu/gpu.h"
#include "platform/surface/surface.h"
#include "transport/log.h"
#include "transport/tests/receiver_fixture.h"

namespace {

namespace gpu = platform::gpu;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> t) {
  if (t.empty()) return -1;
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double Us(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

bool Ok(OfxStatus st) {
  return st == kOfxStatOK || st == kOfxStatReplyDefault;
}

// resolve-host's host library with the effect loaded and one instance.
struct Session {
  resolvehost::Host host;
  std::unique_ptr<resolvehost::Instance> instance;
  explicit Session(const resolvehost::HostConfig& cfg) : host(cfg) {}
  bool Open() {
    OfxPlugin* plugin = OfxGetPlugin(0);
    plugin->setHost(host.ofxHost());
    host.SetEntry(plugin->mainEntry);
    if (!Ok(host.Call(kOfxActionLoad, nullptr)) ||
        !Ok(host.Call(kOfxActionDescribe, host.descriptor().handle())))
      return false;
    auto context = host.NewContextDescriptor();
    resolvehost::PropSet in(resolvehost::PropSet::Kind::kArgs);
    in.SetString(kOfxImageEffectPropContext, {kOfxImageEffectContextFilter});
    if (!Ok(host.Call(kOfxImageEffectActionDescribeInContext, context->handle(), in.handle()))) return false;
    host.SetContextDescriptor(std::move(context));
    instance = host.MakeInstance(0, {});
    return Ok(host.Call(kOfxActionCreateInstance, instance->handle()));
  }
  ~Session() {
    if (instance) host.Call(kOfxActionDestroyInstance, instance->handle());
    while (!pelko::SharedCtx::Get().weak.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    host.Call(kOfxActionUnload, nullptr);
  }
};

resolvehost::HostConfig Config(int w, int h, resolvehost::HostConfig::Gpu mode) {
  resolvehost::HostConfig cfg;
  cfg.width = w;
  cfg.height = h;
  cfg.rate = 1000;  // a hold of 1 ms: the pool never runs dry between renders
  cfg.threads = 0;  // every CPU
  cfg.verify = false;
  cfg.gpu = mode;
  return cfg;
}

struct Branch {
  double renderUs = -1, renderMinUs = -1, wholeUs = -1;
};

// Median render call and median render call + wait for the host's queue.
Branch RenderTimes(int w, int h, resolvehost::HostConfig::Gpu mode, int renders) {
  Session s(Config(w, h, mode));
  Branch b;
  if (!s.Open()) return b;
  s.host.Render(*s.instance, 0, 1.0);  // the pipeline and the output buffer
  std::vector<double> render, whole;
  for (int f = 1; f <= renders; ++f) {
    const auto r = s.host.Render(*s.instance, f, 1.0);
    if (r.status != kOfxStatOK) return b;
    render.push_back(double(r.us));
    whole.push_back(double(r.us + r.gpuWaitUs));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the held picture goes on
  }
  b.renderUs = Median(render);
  b.renderMinUs = *std::min_element(render.begin(), render.end());
  b.wholeUs = Median(whole);
  return b;
}

// Commit-to-completion of the tap's own command buffer, with and without the
// conversion.
struct GpuTimes {
  double tapUs = -1, blitUs = -1;
};
GpuTimes CommitToCompletion(const gpu::DeviceRef& device, int w, int h, int passes) {
  GpuTimes out;
  const size_t bytes = size_t(w) * size_t(h) * 16;
  gpu::CommandQueueRef queue = device->newCommandQueue();
  gpu::BufferRef src = device->newBuffer(bytes), dst = device->newBuffer(bytes);
  platform::IOSurfaceRef surface =
      platform::IOSurfaceCreate(w, h, platform::kCVPixelFormatType_30RGBLEPackedWideGamut, 4);
  if (!queue || !src || !dst || !surface) return out;
  gpu::TextureDescriptor desc;
  desc.pixelFormat = gpu::PixelFormat::kBGR10A2Unorm;
  desc.width = size_t(w);
  desc.height = size_t(h);
  desc.usage = gpu::kTextureUsageShaderWrite;
  gpu::TextureRef texture = device->newTexture(desc, surface, 0);
  std::vector<double> tap, blit;
  for (int i = 0; i <= passes && texture; ++i) {
    gpu::CommandBufferRef a = queue->commandBuffer();
    if (!pelko::RunMetalTap(a, src, dst, texture, w, h)) break;
    a->commit();
    a->waitUntilCompleted();
    gpu::CommandBufferRef b = queue->commandBuffer();
    pelko::RunMetalTap(b, src, dst, nullptr, w, h);
    b->commit();
    b->waitUntilCompleted();
    if (i == 0) continue;  // the first one maps the kernel
    tap.push_back(double(a->gpuMicroseconds()));
    blit.push_back(double(b->gpuMicroseconds()));
  }
  texture.reset();
  platform::IOSurfaceRelease(surface);
  out.tapUs = Median(tap);
  out.blitUs = Median(blit);
  return out;
}

// Commit to completion of a 4 KiB blit: what a command buffer costs beyond
// its work (with a CPU device in the GPU service: the round trip to it).
double SmallBlitUs(const gpu::DeviceRef& device, int passes) {
  gpu::CommandQueueRef queue = device->newCommandQueue();
  gpu::BufferRef src = device->newBuffer(4096), dst = device->newBuffer(4096);
  if (!queue || !src || !dst) return -1;
  std::vector<double> t;
  for (int i = 0; i <= passes; ++i) {
    gpu::CommandBufferRef cb = queue->commandBuffer();
    cb->blitCommandEncoder()->copyFromBuffer(src, 0, dst, 0, 4096);
    const auto t0 = Clock::now();
    cb->commit();
    cb->waitUntilCompleted();
    if (i > 0) t.push_back(Us(t0));
  }
  return Median(t);
}

// The first GPU render of a fresh host after the pipeline cache was
// forgotten, optionally after PrewarmMetalTap had time to finish.
double FirstRenderUs(int w, int h, bool prewarm) {
  const std::string source = pelko::TapConvertSource();
  pelko::testing::SetTapConvertSource(source);
  if (prewarm) {
    pelko::PrewarmMetalTap();
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  Session s(Config(w, h, resolvehost::HostConfig::Gpu::kQueue));
  if (!s.Open()) return -1;
  return double(s.host.Render(*s.instance, 0, 1.0).us);
}

}  // namespace

int main(int argc, char** argv) {
  const int renders = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
  sendertest::PrivateRuntime runtime;
  const std::string home = runtime.path() + "/home";
  std::filesystem::create_directories(home + "/.pelko-monitor");
  setenv("HOME", home.c_str(), 1);
  // A kernel cache of this run's own, so the first compile below is cold.
  setenv("POCL_CACHE_DIR", (runtime.path() + "/kernels").c_str(), 1);
  pelko::LogRefresh();

  gpu::DeviceRef device = gpu::CreateSystemDefaultDevice();
  if (!device) {
    std::fprintf(stderr, "no OpenCL device\n");
    return 1;
  }
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  std::printf("pelkoResolve GPU tap on \"%s\" (memory %s), %u CPUs, %d renders per figure\n",
              device->name().c_str(), device->sharesHostMemory() ? "shared with the host" : "copied back",
              cpus, renders);

  const double coldUs = FirstRenderUs(640, 360, false);
  const double warmDiskUs = FirstRenderUs(640, 360, false);
  const double prewarmedUs = FirstRenderUs(640, 360, true);
  std::printf(
      "first render 640x360: no prewarm, cold kernel cache %.0f us; no prewarm, kernel cache on disk "
      "%.0f us; after PrewarmMetalTap %.0f us\n",
      coldUs, warmDiskUs, prewarmedUs);
  std::printf("4 KiB blit, commit to completion: %.0f us (%s)\n", SmallBlitUs(device, 200),
              gpu::testing::ServiceProcess() > 0 ? "kernels in the GPU service" : "in this process");

  std::printf("%-10s %9s | %11s %7s %7s %7s | %9s %7s | %9s %7s | %11s %7s | %11s %7s | %7s\n", "size",
              "memcpy us", "render us", "ratio", "frame%", "min us", "GPU us", "ratio", "blit us", "ratio",
              "GPU all us", "ratio", "CPU all us", "ratio", "GPU/CPU");
  for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    const int w = width, h = height;
    const size_t bytes = size_t(w) * size_t(h) * 16;
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    std::vector<double> copies;
    for (int i = 0; i < 11; ++i) {
      const auto t0 = Clock::now();
      std::memcpy(b.data(), a.data(), bytes);
      copies.push_back(Us(t0));
    }
    const double copyUs = Median(copies);

    const Branch g = RenderTimes(w, h, resolvehost::HostConfig::Gpu::kQueue, renders);
    const GpuTimes t = CommitToCompletion(device, w, h, std::max(5, renders / 2));
    const Branch c = RenderTimes(w, h, resolvehost::HostConfig::Gpu::kOff, renders);
    const double frameUs = 1e6 / 60;
    std::printf(
        "%4dx%-5d %9.0f | %11.0f %7.3f %6.1f%% %7.0f | %9.0f %7.2f | %9.0f %7.2f | %11.0f %7.2f | %11.0f "
        "%7.2f | "
        "%7.2f\n",
        w, h, copyUs, g.renderUs, g.renderUs / copyUs, 100 * g.renderUs / frameUs, g.renderMinUs, t.tapUs,
        t.tapUs / copyUs, t.blitUs, t.blitUs / copyUs, g.wholeUs, g.wholeUs / copyUs, c.renderUs,
        c.renderUs / copyUs, g.wholeUs / c.renderUs);
  }
  std::printf(
      "render: the host's render call in GPU mode (median; frame%%: of a 60 fps frame; min: the quickest); "
      "GPU: commit to completion "
      "of blit + TapConvert; blit: the pass-through alone; GPU all: render call + the host waiting for "
      "its queue; CPU all: the render call with Metal off; ratios against memcpy of the source\n");
  return 0;
}
