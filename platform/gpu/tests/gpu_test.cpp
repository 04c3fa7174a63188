// The Metal-shaped layer on the OpenCL device of this machine (PoCL's CPU
// device where no GPU driver is installed).
#include "platform/gpu/gpu.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform;
using namespace platform::gpu;

// Each test gets the default device and a fresh queue on it; setup fails when no OpenCL device
// exists.
class Gpu : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = CreateSystemDefaultDevice();
    ASSERT_NE(device_, nullptr) << "no OpenCL device (is pocl-opencl-icd installed?)";
    queue_ = device_->newCommandQueue();
    ASSERT_NE(queue_, nullptr);
  }
  // Compiles the source, looks up the named kernel and builds its pipeline, recording a test
  // failure, with the compiler's log where there is one, at whichever step fails. Returns null
  // when the library or the pipeline cannot be made.
  PipelineRef Pipeline(const std::string& source, const std::string& name) {
    std::string error;
    LibraryRef library = device_->newLibraryWithSource(source, &error);
    EXPECT_NE(library, nullptr) << error;
    if (!library) return nullptr;
    FunctionRef function = library->newFunctionWithName(name);
    EXPECT_NE(function, nullptr);
    PipelineRef pipeline = device_->newComputePipelineState(function, &error);
    EXPECT_NE(pipeline, nullptr) << error;
    return pipeline;
  }
  DeviceRef device_;
  CommandQueueRef queue_;
};

TEST_F(Gpu, TheDefaultDeviceIsOneObject) {
  // A second call gives the same object, so the shared pointers compare equal.
  EXPECT_EQ(CreateSystemDefaultDevice(), device_);
  EXPECT_FALSE(device_->name().empty());
}

TEST_F(Gpu, BlitCopiesAndTheHandlerRunsOnTheLayersThreadAfterTheWork) {
  BufferRef a = device_->newBuffer(1 << 20), b = device_->newBuffer(1 << 20);
  ASSERT_TRUE(a && b);
  // Each byte holds i*7+1 cut to 8 bits, so neighbouring bytes differ and a shifted copy shows;
  // byte 37 holds 260 mod 256 = 4.
  for (size_t i = 0; i < a->length(); ++i) static_cast<uint8_t*>(a->contents())[i] = uint8_t(i * 7 + 1);
  CommandBufferRef cb = queue_->commandBuffer();
  BlitCommandEncoder* blit = cb->blitCommandEncoder();
  ASSERT_NE(blit, nullptr);
  blit->copyFromBuffer(a, 0, b, 0, a->length());
  blit->endEncoding();
  std::atomic<bool> ran{false};
  std::thread::id handlerThread;
  // Written on the handler's thread and read here only after waitUntilCompleted and the atomic
  // ran.
  bool matchedInHandler = false;
  CommandBufferStatus seen = CommandBufferStatus::kNotEnqueued;
  cb->addCompletedHandler([&](CommandBuffer& done) {
    handlerThread = std::this_thread::get_id();
    seen = done.status();
    // Comparing inside the handler checks that the copy has finished before handlers run, not just
    // by the time waitUntilCompleted returns.
    matchedInHandler = std::memcmp(a->contents(), b->contents(), a->length()) == 0;
    ran = true;
  });
  // A command buffer not yet committed reports kNotEnqueued.
  EXPECT_EQ(cb->status(), CommandBufferStatus::kNotEnqueued);
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_TRUE(ran);
  // The handler ran on a thread other than the committing one.
  EXPECT_NE(handlerThread, std::this_thread::get_id());
  EXPECT_EQ(seen, CommandBufferStatus::kCompleted);
  EXPECT_TRUE(matchedInHandler);
  EXPECT_EQ(cb->status(), CommandBufferStatus::kCompleted);
  EXPECT_EQ(cb->error(), "");
}

TEST_F(Gpu, CommandBuffersOfOneQueueCompleteInCommitOrder) {
  // Large buffers, so a full copy takes clearly longer than a 64-byte one.
  BufferRef a = device_->newBuffer(8 << 20), b = device_->newBuffer(8 << 20);
  std::mutex mu;
  std::vector<int> order;
  std::vector<CommandBufferRef> cbs;
  for (int i = 0; i < 6; ++i) {
    CommandBufferRef cb = queue_->commandBuffer();
    BlitCommandEncoder* blit = cb->blitCommandEncoder();
    // Big copies first, small ones later: order must not follow size.
    blit->copyFromBuffer(a, 0, b, 0, i % 2 ? 64 : a->length());
    blit->endEncoding();
    // i is copied into each handler; the shared vector is appended under the mutex because
    // handlers run on the completion thread.
    cb->addCompletedHandler([&, i](CommandBuffer&) {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
    });
    cb->commit();
    cbs.push_back(cb);
  }
  // Every buffer is waited for before order is read.
  for (auto& cb : cbs) cb->waitUntilCompleted();
  // Completion follows commit order even where a small copy comes after a large one.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// A kernel with a buffer, two constants and a texture over an 'l10r'
// surface: the writes land in the surface's memory, rows at its stride.
TEST_F(Gpu, ComputeWritesThroughATextureIntoTheSurface) {
  // Parameters map in order: buffer index 0 is in, byte indices 1 and 2 are width and height, and
  // texture index 0 takes the two parameters texture2d_bgr10a2(out) declares. Each thread reads
  // four floats at (y*width+x)*4.
  PipelineRef pipeline = Pipeline(R"(
    __kernel void Fill(__global const float* in, const int width, const int height, texture2d_bgr10a2(out)) {
      uint x = get_global_id(0), y = get_global_id(1);
      size_t i = ((size_t)y * (uint)width + x) * 4;
      write_bgr10a2(out, x, y, (float4)(in[i], in[i + 1], in[i + 2], in[i + 3]));
    })",
                                  "Fill");
  ASSERT_NE(pipeline, nullptr);
  EXPECT_GE(pipeline->threadExecutionWidth(), 1u);
  // A group can hold at least one execution width of threads.
  EXPECT_GE(pipeline->maxTotalThreadsPerThreadgroup(), pipeline->threadExecutionWidth());

  const int w = 37, h = 5;  // odd sizes: no group divides them
  IOSurfaceRef surface = IOSurfaceCreate(w, h, kCVPixelFormatType_30RGBLEPackedWideGamut, 4);
  ASSERT_NE(surface, nullptr);
  ASSERT_GT(IOSurfaceGetBytesPerRow(surface), size_t(w) * 4);  // padded rows
  TextureDescriptor d;
  d.pixelFormat = PixelFormat::kBGR10A2Unorm;
  d.width = w;
  d.height = h;
  d.usage = kTextureUsageShaderWrite;
  TextureRef texture = device_->newTexture(d, surface, 0);
  ASSERT_NE(texture, nullptr);

  // value -> (10-bit, 2-bit alpha) as the format stores it
  struct Case {
    float v;
    uint32_t ten, two;
  } cases[] = {{0.f, 0, 0},
               {1.f, 1023, 3},
               {1.5f, 1023, 3},
               {-0.25f, 0, 0},
               {0.5f, 512, 2},
               {1.f / 3, 341, 1},
               {std::numeric_limits<float>::quiet_NaN(), 0, 0}};
  // Seven cases. 1/3 gives 1023/3 = 341 in ten bits and 3/3 = 1 in the alpha bits; 0.5 gives
  // 511.5, rounded to 512, and 1.5, rounded to 2; values past [0, 1] clamp, and NaN is expected to
  // store 0.
  const size_t n = sizeof cases / sizeof cases[0];
  // Four floats, 16 bytes, per pixel.
  BufferRef in = device_->newBuffer(size_t(w) * h * 16);
  auto* f = static_cast<float*>(in->contents());
  for (int i = 0; i < w * h; ++i) {
    // Red and alpha take case i mod 7, green and blue the next two, so every channel sees every
    // case; pixel 5 has red and alpha 1/3, green NaN and blue 0.
    const Case& c = cases[size_t(i) % n];
    f[i * 4 + 0] = c.v;                           // red
    f[i * 4 + 1] = cases[(size_t(i) + 1) % n].v;  // green
    f[i * 4 + 2] = cases[(size_t(i) + 2) % n].v;  // blue
    f[i * 4 + 3] = c.v;                           // alpha
  }
  CommandBufferRef cb = queue_->commandBuffer();
  ComputeCommandEncoder* enc = cb->computeCommandEncoder();
  ASSERT_NE(enc, nullptr);
  enc->setComputePipelineState(pipeline);
  enc->setBuffer(in, 0, 0);
  // setBytes copies w and h now, 4 bytes each, matching the kernel's int parameters.
  enc->setBytes(&w, 4, 1);
  enc->setBytes(&h, 4, 2);
  enc->setTexture(texture, 0);
  // The group height of 2 never divides the height 5, so the last row of groups is partial, and
  // the padding check below relies on no thread running past the grid.
  enc->dispatchThreads({size_t(w), size_t(h), 1}, {pipeline->threadExecutionWidth(), 2, 1});
  enc->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_EQ(cb->status(), CommandBufferStatus::kCompleted) << cb->error();

  // The surface's memory is read directly: the texture writes are in it once the command buffer
  // has completed.
  const auto* base = static_cast<const uint8_t*>(IOSurfaceGetBaseAddress(surface));
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(base + size_t(y) * IOSurfaceGetBytesPerRow(surface));
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y * w + x);
      // Bits as checked: blue in 0..9, green in 10..19, red in 20..29, alpha in 30..31.
      const uint32_t p = row[x];
      EXPECT_EQ((p >> 20) & 1023, cases[i % n].ten) << "red at " << x << "," << y;
      EXPECT_EQ((p >> 10) & 1023, cases[(i + 1) % n].ten) << "green at " << x << "," << y;
      EXPECT_EQ(p & 1023, cases[(i + 2) % n].ten) << "blue at " << x << "," << y;
      EXPECT_EQ(p >> 30, cases[i % n].two) << "alpha at " << x << "," << y;
    }
    // The row padding is never written: no thread fell outside the grid.
    for (size_t b = size_t(w) * 4; b < IOSurfaceGetBytesPerRow(surface); ++b)
      ASSERT_EQ(base[size_t(y) * IOSurfaceGetBytesPerRow(surface) + b], 0) << "padding of row " << y;
  }
  // The texture is dropped before the surface it was made over is released.
  texture.reset();
  IOSurfaceRelease(surface);
}

TEST_F(Gpu, TexturesOnlyOverMatchingSurfaces) {
  IOSurfaceRef l10r = IOSurfaceCreate(16, 8, kCVPixelFormatType_30RGBLEPackedWideGamut, 4);
  // Same size as the l10r surface but another pixel format, for the one case that differs only in
  // format.
  IOSurfaceRef bgra = IOSurfaceCreate(16, 8, kCVPixelFormatType_32BGRA, 4);
  TextureDescriptor good;
  good.pixelFormat = PixelFormat::kBGR10A2Unorm;
  good.width = 16;
  good.height = 8;
  good.usage = kTextureUsageShaderWrite;
  EXPECT_NE(device_->newTexture(good, l10r, 0), nullptr);
  struct Case {
    const char* what;
    TextureDescriptor d;
    IOSurfaceRef s;
    size_t plane;
  };
  // Each variant differs from good in one field, so each null result can only come from that
  // field.
  TextureDescriptor wide = good, mips = good, none = good;
  wide.width = 17;
  mips.mipmapLevelCount = 2;
  none.pixelFormat = PixelFormat::kInvalid;
  const Case cases[] = {{"BGRA surface", good, bgra, 0}, {"other size", wide, l10r, 0},
                        {"mipmaps", mips, l10r, 0},      {"no format", none, l10r, 0},
                        {"plane 1", good, l10r, 1},      {"no surface", good, nullptr, 0}};
  // Each case breaks one of newTexture's conditions and must give null.
  for (const Case& c : cases) EXPECT_EQ(device_->newTexture(c.d, c.s, c.plane), nullptr) << c.what;
  IOSurfaceRelease(l10r);
  IOSurfaceRelease(bgra);
}

TEST_F(Gpu, ABrokenKernelGivesTheCompilersWordsAndAMissingNameNothing) {
  std::string error;
  EXPECT_EQ(device_->newLibraryWithSource("__kernel void Broken(__global float* p) { p[0] = nope; }", &error),
            nullptr);
  // The log must name the undeclared identifier, showing that *error carries the compiler's own
  // text.
  EXPECT_NE(error.find("nope"), std::string::npos) << error;

  LibraryRef library =
      device_->newLibraryWithSource("__kernel void Here(__global float* p) { p[0] = 1.0f; }", &error);
  ASSERT_NE(library, nullptr) << error;
  // An unknown kernel name gives null, while the known name in the same library gives a function.
  EXPECT_EQ(library->newFunctionWithName("Elsewhere"), nullptr);
  EXPECT_NE(library->newFunctionWithName("Here"), nullptr);
}

TEST_F(Gpu, AFailedCommandBufferReportsErrorRunsItsHandlerAndDoesNotRun) {
  BufferRef a = device_->newBuffer(4096), b = device_->newBuffer(4096);
  std::memset(a->contents(), 0x5a, 4096);
  // Only the next commit fails; the two after it run normally.
  platform::gpu::testing::FailNextCommits(1);
  CommandBufferRef cb = queue_->commandBuffer();
  BlitCommandEncoder* blit = cb->blitCommandEncoder();
  blit->copyFromBuffer(a, 0, b, 0, 4096);
  blit->endEncoding();
  std::atomic<int> handlers{0};
  CommandBufferStatus seen = CommandBufferStatus::kNotEnqueued;
  cb->addCompletedHandler([&](CommandBuffer& done) {
    seen = done.status();
    ++handlers;
  });
  cb->commit();
  cb->waitUntilCompleted();
  EXPECT_EQ(handlers.load(), 1);
  EXPECT_EQ(seen, CommandBufferStatus::kError);
  EXPECT_FALSE(cb->error().empty());
  // b is still zero-filled from newBuffer, so the copy never ran.
  EXPECT_EQ(static_cast<uint8_t*>(b->contents())[0], 0);

  // A dispatch without a pipeline cannot be enqueued: an error as well.
  CommandBufferRef bad = queue_->commandBuffer();
  ComputeCommandEncoder* enc = bad->computeCommandEncoder();
  // A dispatch with no pipeline set.
  enc->dispatchThreads({4, 4, 1}, {1, 1, 1});
  enc->endEncoding();
  bad->commit();
  bad->waitUntilCompleted();
  EXPECT_EQ(bad->status(), CommandBufferStatus::kError);

  // The next one runs normally.
  CommandBufferRef ok = queue_->commandBuffer();
  // No endEncoding is called before commit here, and the copy is still expected to run.
  ok->blitCommandEncoder()->copyFromBuffer(a, 0, b, 0, 4096);
  ok->commit();
  ok->waitUntilCompleted();
  EXPECT_EQ(ok->status(), CommandBufferStatus::kCompleted);
  // The last byte of b now holds the pattern, so the whole 4096 bytes were copied.
  EXPECT_EQ(static_cast<uint8_t*>(b->contents())[4095], 0x5a);
}

TEST_F(Gpu, OneEncoderAtATime) {
  CommandBufferRef cb = queue_->commandBuffer();
  BlitCommandEncoder* blit = cb->blitCommandEncoder();
  ASSERT_NE(blit, nullptr);
  // While the blit encoder is open a compute encoder is refused with null; after endEncoding one
  // is given.
  EXPECT_EQ(cb->computeCommandEncoder(), nullptr);
  blit->endEncoding();
  EXPECT_NE(cb->computeCommandEncoder(), nullptr);
}

// Lines of a process's memory map that come from a file whose path has `part`.
std::vector<std::string> MappedFrom(const std::string& pid, const std::string& part) {
  // Reads /proc/<pid>/maps, where each mapped file's path ends its line.
  std::ifstream maps("/proc/" + pid + "/maps");
  std::vector<std::string> out;
  for (std::string line; std::getline(maps, line);)
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

// Counts the entries of /proc/self/fd, which include . and .. and opendir's own descriptor, so
// only the difference between two counts is meaningful.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Each thread applies x = x * 1664525 + 1013904223 rounds times, starting from its id, and stores
// x at its index; the tests repeat the arithmetic on the host.
const char kSpin[] = R"(
  __kernel void Spin(__global uint* out, const uint rounds) {
    uint x = get_global_id(0);
    for (uint i = 0; i < rounds; ++i) x = x * 1664525u + 1013904223u;
    out[get_global_id(0)] = x;
  })";

// PoCL's device runs kernels as shared objects it loads: they are loaded
// into the service, and this process maps none of them.
TEST_F(Gpu, KernelsOfACpuDeviceRunInTheServiceNotHere) {
  PipelineRef pipeline = Pipeline(kSpin, "Spin");
  ASSERT_NE(pipeline, nullptr);
  BufferRef out = device_->newBuffer(64 * 4);
  CommandBufferRef cb = queue_->commandBuffer();
  ComputeCommandEncoder* enc = cb->computeCommandEncoder();
  enc->setComputePipelineState(pipeline);
  enc->setBuffer(out, 0, 0);
  const uint32_t rounds = 3;
  enc->setBytes(&rounds, 4, 1);
  enc->dispatchThreads({64, 1, 1}, {64, 1, 1});
  enc->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_EQ(cb->status(), CommandBufferStatus::kCompleted) << cb->error();
  // Thread 5 starts from its id 5; the host runs the same three rounds.
  uint32_t x = 5;
  for (uint32_t i = 0; i < rounds; ++i) x = x * 1664525u + 1013904223u;
  EXPECT_EQ(static_cast<uint32_t*>(out->contents())[5], x);  // written into this process's memory

  const int service = platform::gpu::testing::ServiceProcess();
  // A positive pid means a service ran the work; -1 means the device ran in this process.
  ASSERT_GT(service, 0) << "the CPU device ran in this process";
  EXPECT_NE(service, getpid());
  // The kernel's file must be mapped in the service, and no mapping whose path holds Spin or
  // kcache may be in this process.
  EXPECT_FALSE(MappedFrom(std::to_string(service), "Spin").empty()) << "the kernel is not in the service";
  EXPECT_EQ(MappedFrom("self", "Spin"), std::vector<std::string>{});
  EXPECT_EQ(MappedFrom("self", "kcache"), std::vector<std::string>{});
}

// A service that ends fails what it had not finished, with the handler run;
// the next commit starts another, which learns the buffers and pipeline again.
TEST_F(Gpu, AServiceThatEndsFailsItsWorkAndTheNextCommitStartsAnother) {
  PipelineRef pipeline = Pipeline(kSpin, "Spin");
  ASSERT_NE(pipeline, nullptr);
  BufferRef out = device_->newBuffer(4096), a = device_->newBuffer(4096);
  std::memset(a->contents(), 0x3c, 4096);
  auto spin = [&](uint32_t rounds) {
    CommandBufferRef cb = queue_->commandBuffer();
    ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(pipeline);
    enc->setBuffer(out, 0, 0);
    enc->setBytes(&rounds, 4, 1);
    // Four threads in groups of one.
    enc->dispatchThreads({4, 1, 1}, {1, 1, 1});
    enc->endEncoding();
    return cb;
  };
  // A first commit starts the service; the descriptors it costs stay.
  CommandBufferRef first = spin(1);
  first->commit();
  first->waitUntilCompleted();
  ASSERT_EQ(first->status(), CommandBufferStatus::kCompleted) << first->error();
  // Counted once the first service is up, so the descriptors that starting it costs are in the
  // baseline of the final check.
  const int descriptors = OpenDescriptors();
  const int service = platform::gpu::testing::ServiceProcess();
  ASSERT_GT(service, 0);

  CommandBufferRef longOne = spin(4000000000u);  // seconds of work
  std::atomic<int> handlers{0};
  longOne->addCompletedHandler([&](CommandBuffer&) { ++handlers; });
  longOne->commit();
  // Time for the commit to reach the service before the service is killed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(kill(service, SIGKILL), 0);
  longOne->waitUntilCompleted();
  EXPECT_EQ(longOne->status(), CommandBufferStatus::kError);
  // The layer's reason for work the ended service never finished.
  EXPECT_EQ(longOne->error(), "GPU service ended");
  EXPECT_EQ(handlers.load(), 1);
  // Reaped: no zombie left behind.
  for (int i = 0; i < 200 && kill(service, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Signal 0 fails once the pid no longer exists, so the layer has reaped its child.
  EXPECT_NE(kill(service, 0), 0);

  // A dispatch, then a copy of a into bytes 1024..2047 of out: the new service must learn the
  // buffers, the pipeline and the queue again.
  CommandBufferRef again = spin(2);
  again->blitCommandEncoder()->copyFromBuffer(a, 0, out, 1024, 1024);
  again->commit();
  again->waitUntilCompleted();
  ASSERT_EQ(again->status(), CommandBufferStatus::kCompleted) << again->error();
  uint32_t x = 3;
  for (int i = 0; i < 2; ++i) x = x * 1664525u + 1013904223u;
  EXPECT_EQ(static_cast<uint32_t*>(out->contents())[3], x);
  // Word 3 is bytes 12..15, outside the copied range; byte 2047 is its last byte.
  EXPECT_EQ(static_cast<uint8_t*>(out->contents())[2047], 0x3c);
  // The pid shows that a new service process started.
  EXPECT_NE(platform::gpu::testing::ServiceProcess(), service);
  // No descriptor leaked across the service's end and restart.
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
