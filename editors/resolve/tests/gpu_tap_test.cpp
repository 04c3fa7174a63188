// The GPU branch of the effect inside resolve-host's host library, in this
// process, on the machine's OpenCL device: TapConvert's arithmetic, the
// failure cases, claims across both branches and the prewarm.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "editors/resolve/metal_tap.h"
#include "editors/resolve/pelko_resolve.h"
#include "hosts/resolve/host.h"
#include "platform/gpu/gpu.h"
#include "transport/log.h"
#include "transport/protocol.h"
#include "transport/tests/receiver_fixture.h"

namespace {

using namespace std::chrono_literals;
using resolvehost::PropSet;
namespace gpu = platform::gpu;

bool Ok(OfxStatus st) {
  return st == kOfxStatOK || st == kOfxStatReplyDefault;
}

template <class F>
bool Eventually(F&& condition, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Holds a queue's completion thread until released: completions behind it
// wait, so a test decides when they arrive.
struct Gate {
  explicit Gate(const gpu::CommandQueueRef& queue) {
    cb = queue->commandBuffer();
    cb->addCompletedHandler([this](gpu::CommandBuffer&) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return open; });
    });
    cb->commit();
  }
  // The handler still reads the flag after it is woken: wait for it to end
  // before the gate's members go.
  ~Gate() {
    Open();
    cb->waitUntilCompleted();
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  gpu::CommandBufferRef cb;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

// A float RGBA image whose pixels are a GPU buffer, rows width x 16 bytes.
struct GpuImage {
  GpuImage(const gpu::DeviceRef& device, int w, int h) : props(PropSet::Kind::kImage), width(w), height(h) {
    buffer = device->newBuffer(size_t(std::max(w, 1)) * size_t(std::max(h, 1)) * 16);
    props.SetString(kOfxPropType, {kOfxTypeImage});
    props.SetPointer(kOfxImagePropData, {static_cast<void*>(buffer.get())});
    props.SetInt(kOfxImagePropBounds, {0, 0, w, h});
    props.SetInt(kOfxImagePropRowBytes, {w * 16});
    props.SetString(kOfxImageEffectPropPixelDepth, {kOfxBitDepthFloat});
    props.SetString(kOfxImageEffectPropComponents, {kOfxImageComponentRGBA});
  }
  float* Floats() { return static_cast<float*>(buffer->contents()); }
  PropSet props;
  int width, height;
  gpu::BufferRef buffer;
};

// PoCL settles its kernel cache folder once per process, from HOME unless
// told otherwise; every test here has a HOME of its own that goes away, so
// the cache gets one folder for the whole run.
class PoclCache : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/pelko-pocl-cache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("POCL_CACHE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::string dir_;
};
const auto* const kPoclCache = ::testing::AddGlobalTestEnvironment(new PoclCache);

class GpuEffect : public ::testing::Test {
 protected:
  static constexpr int kW = 64, kH = 36;

  void SetUp() override {
    runtime_ = std::make_unique<sendertest::PrivateRuntime>();
    home_ = runtime_->path() + "/home";
    std::filesystem::create_directories(home_ + "/.pelko-monitor");
    setenv("HOME", home_.c_str(), 1);
    std::ofstream(home_ + "/.pelko-monitor/pelko-monitor.config") << R"({"logging": {"level": "debug"}})";
    pelko::LogRefresh();
    ASSERT_TRUE(receiver_.Start());

    resolvehost::HostConfig cfg;
    cfg.width = kW;
    cfg.height = kH;
    cfg.rate = 25;
    cfg.threads = 2;
    cfg.gpu = resolvehost::HostConfig::Gpu::kQueue;
    host_ = std::make_unique<resolvehost::Host>(cfg);
    ASSERT_NE(host_->gpuQueue(), nullptr) << "no OpenCL device";
    OfxPlugin* plugin = OfxGetPlugin(0);
    plugin->setHost(host_->ofxHost());
    host_->SetEntry(plugin->mainEntry);
    ASSERT_TRUE(Ok(host_->Call(kOfxActionLoad, nullptr)));
    ASSERT_TRUE(Ok(host_->Call(kOfxActionDescribe, host_->descriptor().handle())));
    auto context = host_->NewContextDescriptor();
    PropSet in(PropSet::Kind::kArgs);
    in.SetString(kOfxImageEffectPropContext, {kOfxImageEffectContextFilter});
    ASSERT_TRUE(Ok(host_->Call(kOfxImageEffectActionDescribeInContext, context->handle(), in.handle())));
    host_->SetContextDescriptor(std::move(context));
    instance_ = host_->MakeInstance(0, {});
    ASSERT_TRUE(Ok(host_->Call(kOfxActionCreateInstance, instance_->handle())));
    effect_ = static_cast<pelko::PelkoTransmit*>(instance_->props.Pointer(kOfxPropInstanceData));
    ASSERT_NE(effect_, nullptr);
    ASSERT_TRUE(receiver_.WaitForCount(pelko::MessageKind::Connect, 1));
  }

  void TearDown() override {
    pelko::testing::SetTapConvertSource(kSource);
    if (instance_) host_->Call(kOfxActionDestroyInstance, instance_->handle());
    EXPECT_TRUE(Eventually([] { return pelko::SharedCtx::Get().weak.expired(); }));
    if (host_) host_->Call(kOfxActionUnload, nullptr);
    host_.reset();
    receiver_.Stop();
    pelko::LogFlush();
    runtime_.reset();
  }

  // The log's lines (after "]: ") from line `from` on.
  std::vector<std::string> LogLines(size_t from = 0) {
    pelko::LogFlush();
    std::vector<std::string> out;
    std::ifstream in(home_ + "/.pelko-monitor/logs/transmit.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      const size_t at = line.find("]: ");
      if (n >= from && at != std::string::npos) out.push_back(line.substr(at + 3));
    }
    return out;
  }
  size_t LogSize() {
    pelko::LogFlush();
    std::ifstream in(home_ + "/.pelko-monitor/logs/transmit.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // Drops by reason as the one-second lines since log line `from` report
  // them (the counters are taken once a second: wait for that to pass).
  struct Drops {
    long noBuffer = 0, noTexture = 0, copy = 0, deeperNode = 0;
    bool operator==(const Drops&) const = default;
  };
  Drops DropsSince(size_t from) {
    // A line is written only for a second with something to say.
    std::this_thread::sleep_for(1200ms);
    Drops d;
    const std::regex re("no buffer (\\d+), no texture (\\d+), copy (\\d+), .*deeper node (\\d+),");
    for (const auto& l : LogLines(from)) {
      std::smatch m;
      if (l.find("1s video:") == std::string::npos || !std::regex_search(l, m, re)) continue;
      d.noBuffer += std::stol(m[1]);
      d.noTexture += std::stol(m[2]);
      d.copy += std::stol(m[3]);
      d.deeperNode += std::stol(m[4]);
    }
    return d;
  }

  // Every pooled buffer is back: all six of the pool can be taken.
  // (The sender lets go of a sent buffer just after the send: allow it a moment.)
  void ExpectPoolWhole() {
    pelko::TapContext& ctx = *effect_->context();
    EXPECT_TRUE(Eventually(
        [&] {
          std::vector<platform::CVPixelBufferRef> taken;
          for (int i = 0; i < 6; ++i)
            taken.push_back(ctx.pool.Take(kW, kH, platform::kCVPixelFormatType_30RGBLEPackedWideGamut));
          const bool all = std::count(taken.begin(), taken.end(), nullptr) == 0;
          for (auto* b : taken) platform::CVPixelBufferRelease(b);
          return all;
        },
        2s))
        << "a pooled buffer was never released";
  }

  OFX::RenderArguments Args(double time, const gpu::CommandQueueRef& queue, double scale = 1) {
    OFX::RenderArguments a;
    a.time = time;
    a.renderScale = {scale, scale};
    a.isEnabledMetalRender = true;
    a.pMetalCmdQ = queue.get();
    return a;
  }

  const std::string kSource = pelko::TapConvertSource();
  std::unique_ptr<sendertest::PrivateRuntime> runtime_;
  std::string home_;
  sendertest::ReceiverFixture receiver_;
  std::unique_ptr<resolvehost::Host> host_;
  std::unique_ptr<resolvehost::Instance> instance_;
  pelko::PelkoTransmit* effect_ = nullptr;
};

// Clamp, rounding to nearest, 2-bit alpha and the row flip, on pictures of
// chosen values; the pass-through copy is exact.
TEST_F(GpuEffect, TapConvertArithmetic) {
  const gpu::DeviceRef& device = host_->gpuDevice();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // value -> 10-bit level and 2-bit alpha level
  const struct {
    float v;
    uint32_t ten, two;
  } values[] = {{1.5f, 1023, 3}, {1.0f, 1023, 3}, {-0.25f, 0, 0},     {0.0f, 0, 0},
                {nan, 0, 0},     {0.2f, 205, 1},  {1 / 1023.f, 1, 0}, {0.5f, 512, 2},
                {0.7f, 716, 2},  {0.16f, 164, 0}, {0.17f, 174, 1},    {0.84f, 859, 3}};
  const size_t n = std::size(values);
  for (auto [w, h] : {std::pair{1, 1}, std::pair{5, 3}, std::pair{130, 7}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    GpuImage src(device, w, h), dst(device, w, h);
    for (size_t i = 0; i < size_t(w * h) * 4; ++i) src.Floats()[i] = values[i % n].v;
    platform::IOSurfaceRef surface =
        platform::IOSurfaceCreate(w, h, platform::kCVPixelFormatType_30RGBLEPackedWideGamut, 4);
    gpu::TextureDescriptor d;
    d.pixelFormat = gpu::PixelFormat::kBGR10A2Unorm;
    d.width = size_t(w);
    d.height = size_t(h);
    d.usage = gpu::kTextureUsageShaderWrite;
    gpu::TextureRef texture = device->newTexture(d, surface, 0);
    ASSERT_NE(texture, nullptr);
    gpu::CommandBufferRef cb = host_->gpuQueue()->commandBuffer();
    ASSERT_TRUE(pelko::RunMetalTap(cb, src.buffer, dst.buffer, texture, w, h));
    cb->commit();
    cb->waitUntilCompleted();
    ASSERT_EQ(cb->status(), gpu::CommandBufferStatus::kCompleted) << cb->error();
    EXPECT_EQ(std::memcmp(src.Floats(), dst.Floats(), size_t(w * h) * 16), 0) << "pass-through not exact";
    const auto* base = static_cast<const uint8_t*>(platform::IOSurfaceGetBaseAddress(surface));
    for (int y = 0; y < h; ++y) {
      const auto* row =
          reinterpret_cast<const uint32_t*>(base + size_t(y) * platform::IOSurfaceGetBytesPerRow(surface));
      for (int x = 0; x < w; ++x) {
        // Texture row y is the source's row h-1-y (the source goes bottom-up).
        const size_t i = (size_t(h - 1 - y) * size_t(w) + size_t(x)) * 4;
        const uint32_t p = row[x];
        ASSERT_EQ((p >> 20) & 1023, values[i % n].ten) << "red at " << x << "," << y;
        ASSERT_EQ((p >> 10) & 1023, values[(i + 1) % n].ten) << "green at " << x << "," << y;
        ASSERT_EQ(p & 1023, values[(i + 2) % n].ten) << "blue at " << x << "," << y;
        ASSERT_EQ(p >> 30, values[(i + 3) % n].two) << "alpha at " << x << "," << y;
      }
    }
    texture.reset();
    platform::IOSurfaceRelease(surface);
  }
  // Nothing to encode into, or nothing to read.
  gpu::CommandBufferRef cb = host_->gpuQueue()->commandBuffer();
  GpuImage one(device, 1, 1);
  EXPECT_FALSE(pelko::RunMetalTap(nullptr, one.buffer, one.buffer, nullptr, 1, 1));
  EXPECT_FALSE(pelko::RunMetalTap(cb, nullptr, one.buffer, nullptr, 1, 1));
  EXPECT_FALSE(pelko::RunMetalTap(cb, one.buffer, one.buffer, nullptr, 0, 1));
  EXPECT_FALSE(pelko::RunMetalTap(cb, one.buffer, nullptr, nullptr, 1, 1));  // copy only: false
}

// The failure cases of the GPU branch, each through a render of the host:
// what is reported, whether the picture still passes through, whether
// anything reached the receiver; every pooled buffer comes back.
TEST_F(GpuEffect, FailureCases) {
  struct Case {
    const char* name;
    std::function<void()> before;
    double scale;
    int renders;
    Drops drops;
    bool passesThrough;
    size_t videos;
  };
  std::vector<platform::CVPixelBufferRef> hogged;
  const Case cases[] = {
      {"tapped", [] {}, 1.0, 1, {}, true, 1},
      {"no buffer",
       [&] {
         for (int i = 0; i < 6; ++i)
           hogged.push_back(
               effect_->context()->pool.Take(kW, kH, platform::kCVPixelFormatType_30RGBLEPackedWideGamut));
       },
       1.0,
       2,
       {.noBuffer = 2},
       true,
       0},
      {"no texture", [] { gpu::testing::FailNextTextures(2); }, 1.0, 2, {.noTexture = 2}, true, 0},
      {"kernel does not compile",
       [] {
         pelko::testing::SetTapConvertSource(
             "__kernel void TapConvert(__global float* p) { p[0] = broken; }");
       },
       1.0,
       3,
       {.copy = 3},
       true,
       0},
      {"GPU error status", [] { gpu::testing::FailNextCommits(1); }, 1.0, 1, {.copy = 1}, false, 0},
      {"scale 0.5", [] {}, 0.5, 25, {}, true, 0},
  };
  double time = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = LogSize();
    const size_t videos = receiver_.Count(pelko::MessageKind::Video);
    c.before();
    for (int r = 0; r < c.renders; ++r) {
      const auto result = host_->Render(*instance_, time++, c.scale);
      EXPECT_EQ(result.status, kOfxStatOK);
      EXPECT_EQ(result.mismatchedRows, c.passesThrough ? 0 : kH) << "render " << r;
      // (A failed command buffer ran nothing, its copy neither: the host
      // sees its output untouched.)
    }
    for (auto* b : hogged) platform::CVPixelBufferRelease(b);
    hogged.clear();
    pelko::testing::SetTapConvertSource(kSource);
    EXPECT_TRUE(receiver_.WaitForCount(pelko::MessageKind::Video, videos + c.videos));
    const Drops d = DropsSince(from);
    EXPECT_EQ(d.noBuffer, c.drops.noBuffer);
    EXPECT_EQ(d.noTexture, c.drops.noTexture);
    EXPECT_EQ(d.copy, c.drops.copy);
    EXPECT_EQ(d.deeperNode, c.drops.deeperNode);
    EXPECT_EQ(receiver_.Count(pelko::MessageKind::Video), videos + c.videos);
    const auto lines = LogLines(from);
    const long compileLines = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("MetalTap: library compile failed: ", 0) == 0;
    });
    EXPECT_EQ(compileLines, std::string(c.name) == "kernel does not compile" ? 1 : 0);
    const long skipLines = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l == "tap skipped: n=25 scale=0.50 size=32x18";
    });
    EXPECT_EQ(skipLines, c.scale < 1 ? 1 : 0);
    ExpectPoolWhole();
  }
  const auto videos = receiver_.Messages();
  for (const auto& m : videos) {
    if (m.id == int32_t(pelko::MessageKind::Video)) {
      EXPECT_EQ(m.surfaceFormat, platform::kCVPixelFormatType_30RGBLEPackedWideGamut);
    }
  }

  // Empty source bounds: nothing at all, not even the copy.
  GpuImage src(host_->gpuDevice(), 0, 0), dst(host_->gpuDevice(), 0, 0);
  OFX::Image in(src.props.handle()), out(dst.props.handle());
  const size_t from = LogSize();
  effect_->GpuTap(Args(500, host_->gpuQueue()), &in, &out);
  EXPECT_EQ(DropsSince(from), Drops{});
  ExpectPoolWhole();
}

// A newer render of the same time wins whichever branch and whichever
// completion comes first: the older picture is dropped as a deeper node.
TEST_F(GpuEffect, ClaimsAcrossBranchesAndOutOfOrderCompletions) {
  const gpu::DeviceRef& device = host_->gpuDevice();
  pelko::TapContext& ctx = *effect_->context();
  gpu::CommandQueueRef slow = device->newCommandQueue(), fast = device->newCommandQueue();
  GpuImage gsrc(device, kW, kH), gdst(device, kW, kH);
  OFX::Image gin(gsrc.props.handle()), gout(gdst.props.handle());
  std::vector<float> cpx(size_t(kW * kH) * 4, 0.25f), cout(cpx.size());
  PropSet csrcProps(PropSet::Kind::kImage), cdstProps(PropSet::Kind::kImage);
  for (auto [p, data] : {std::pair{&csrcProps, cpx.data()}, std::pair{&cdstProps, cout.data()}}) {
    p->SetString(kOfxPropType, {kOfxTypeImage});
    p->SetPointer(kOfxImagePropData, {static_cast<void*>(data)});
    p->SetInt(kOfxImagePropBounds, {0, 0, kW, kH});
    p->SetInt(kOfxImagePropRowBytes, {kW * 16});
    p->SetString(kOfxImageEffectPropPixelDepth, {kOfxBitDepthFloat});
    p->SetString(kOfxImageEffectPropComponents, {kOfxImageComponentRGBA});
  }
  OFX::Image cin(csrcProps.handle()), cdst(cdstProps.handle());
  auto videoTimes = [&] {
    std::vector<uint32_t> formats;
    for (const auto& m : receiver_.Messages())
      if (m.id == int32_t(pelko::MessageKind::Video)) formats.push_back(m.surfaceFormat);
    return formats;
  };
  // The receiver has it and the sender is idle again (a picture posted while
  // the sender still sends is dropped as busy, which is not what is tested).
  auto Sent = [&](size_t count) {
    const bool arrived = receiver_.WaitForCount(pelko::MessageKind::Video, count);
    ctx.sender.SendQueue()->Sync([] {});
    return arrived;
  };
  const uint32_t l10r = platform::kCVPixelFormatType_30RGBLEPackedWideGamut;
  const uint32_t bgra = platform::kCVPixelFormatType_32BGRA;
  const size_t from = LogSize();

  // 1. Two GPU renders of time 1 on one queue, both claimed before either
  //    completes: only the second is sent.
  {
    Gate gate(slow);
    effect_->GpuTap(Args(1, slow), &gin, &gout);
    effect_->GpuTap(Args(1, slow), &gin, &gout);
  }
  ASSERT_TRUE(Sent(1));

  // 2. Out of order: the older render of time 2 completes after the newer
  //    one on another queue; the newer is sent, the older dropped.
  {
    Gate gate(slow);
    effect_->GpuTap(Args(2, slow), &gin, &gout);
    effect_->GpuTap(Args(2, fast), &gin, &gout);
    ASSERT_TRUE(Sent(2));
  }

  // 3. GPU render of time 3 still running, then a CPU render of time 3:
  //    the CPU picture is sent after its hold, the GPU one dropped.
  {
    Gate gate(slow);
    effect_->GpuTap(Args(3, slow), &gin, &gout);
    effect_->CpuTap(&cin, &cdst, 3, ctx.ClaimRender(3));
  }
  ASSERT_TRUE(Sent(3));

  // 4. CPU picture of time 4 held, then a GPU render of time 4: the GPU
  //    picture is sent, the held CPU one dropped when its hold ends.
  effect_->CpuTap(&cin, &cdst, 4, ctx.ClaimRender(4));
  effect_->GpuTap(Args(4, fast), &gin, &gout);
  ASSERT_TRUE(Sent(4));

  std::this_thread::sleep_for(100ms);  // the held CPU picture's hold ends; a late extra picture would show
  EXPECT_EQ(DropsSince(from).deeperNode, 4);
  EXPECT_EQ(videoTimes(), (std::vector<uint32_t>{l10r, l10r, bgra, l10r}));
  ExpectPoolWhole();
}

// The prewarm builds the pipeline for the default device in the background:
// with a broken kernel its compile line is written without any render, and
// the first render then finds the (failed) build and does not log again.
// Prints the first render's time with and without a prewarm.
TEST_F(GpuEffect, PrewarmBuildsBeforeTheFirstRender) {
  auto firstRenderUs = [&](bool prewarm) {
    pelko::testing::SetTapConvertSource(kSource);  // forgets the pipeline
    if (prewarm) {
      pelko::PrewarmMetalTap();
      // Done when the cache holds a pipeline for the device; asking the cache
      // would build it here, so give the background build its time.
      std::this_thread::sleep_for(3s);
    }
    const auto r = host_->Render(*instance_, prewarm ? 11 : 10, 1.0);
    EXPECT_EQ(r.mismatchedRows, 0);
    return r.us;
  };
  const int64_t cold = firstRenderUs(false);
  const int64_t warm = firstRenderUs(true);
  std::printf("first GPU render on the render thread: %lld us without prewarm, %lld us with\n",
              (long long)cold, (long long)warm);

  pelko::testing::SetTapConvertSource("__kernel void TapConvert() { broken }");
  const size_t from = LogSize();
  pelko::PrewarmMetalTap();
  auto compileLines = [&] {
    const auto lines = LogLines(from);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("MetalTap: library compile failed: ", 0) == 0;
    });
  };
  EXPECT_TRUE(Eventually([&] { return compileLines() == 1; }, 20s));
  EXPECT_EQ(host_->Render(*instance_, 12, 1.0).mismatchedRows, 0);
  EXPECT_EQ(compileLines(), 1);
}

}  // namespace
