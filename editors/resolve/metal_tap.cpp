/*
 * Converts the host's float RGBA picture into a GPU texture and optionally copies the source
 * buffer through, all encoded into a caller-supplied command buffer. The compute kernel's source
 * lives in one process-wide string. It is compiled into a pipeline for one device at a time, and
 * that pipeline is cached under a single mutex. RunMetalTap fetches the pipeline through
 * PipelineFor, PrewarmMetalTap builds it ahead of time on a background queue, and the testing hook
 * swaps the source and clears the cache so the next call rebuilds.
 */
#include "editors/resolve/metal_tap.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "platform/dispatch/dispatch.h"
#include "transport/log.h"

namespace pelko {

namespace gpu = platform::gpu;

namespace {

// One thread per pixel of the picture: the source's rows go bottom-up, the
// texture's top-down. The texture format clamps and quantises.
const char kTapConvert[] = R"CL(
__kernel void TapConvert(__global const float* input, const int width, const int height,
                         texture2d_bgr10a2(output)) {
  const uint x = get_global_id(0), y = get_global_id(1);
  const uint row = (uint)height - 1u - y;
  const size_t index = ((size_t)row * (uint)width + x) * 4;
  const float4 colour = (float4)(input[index], input[index + 1], input[index + 2], input[index + 3]);
  write_bgr10a2(output, x, y, clamp(colour, 0.0f, 1.0f));
}
)CL";

// The per-process pipeline cache.
std::mutex g_mu;
// The device the cached pipeline was last built for. It is set before the build starts, so it
// names the device even when the build failed.
gpu::DeviceRef g_device;      // guarded by g_mu
gpu::PipelineRef g_pipeline;  // guarded by g_mu
// The string is heap-allocated and never deleted, so it stays valid throughout process exit.
std::string& SourceText() {   // guarded by g_mu
  static auto* text = new std::string(kTapConvert);
  return *text;
}

}  // namespace

const std::string& TapConvertSource() {
  std::lock_guard<std::mutex> lock(g_mu);
  return SourceText();
}

gpu::PipelineRef PipelineFor(const gpu::DeviceRef& device) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Only a device change triggers a build. After a failure the same device gets the null
  // g_pipeline back without another attempt, while a different device (or null) clears the cache
  // and starts over.
  if (device != g_device) {
    g_device = device;
    g_pipeline = nullptr;
    if (!device) return nullptr;
    std::string error;
    // On failure `error` may stay empty, which is why the log substitutes "?".
    gpu::LibraryRef library = device->newLibraryWithSource(SourceText(), &error);
    if (!library) {
      LogWrite(LogLevel::ERROR, "MetalTap: library compile failed: %s", error.empty() ? "?" : error.c_str());
      return nullptr;
    }
    gpu::FunctionRef function = library->newFunctionWithName("TapConvert");
    if (!function) {
      LogWrite(LogLevel::ERROR, "MetalTap: kernel function missing");
      return nullptr;
    }
    gpu::PipelineRef pipeline = device->newComputePipelineState(function, &error);
    if (!pipeline) {
      LogWrite(LogLevel::ERROR, "MetalTap: pipeline create failed: %s", error.empty() ? "?" : error.c_str());
      return nullptr;
    }
    g_pipeline = pipeline;
  }
  return g_pipeline;
}

// This is exported with default visibility so it can be reached from outside the shared object.
__attribute__((visibility("default"))) bool RunMetalTap(const gpu::CommandBufferRef& commandBuffer,
                                                        const gpu::BufferRef& source,
                                                        const gpu::BufferRef& destination,
                                                        const gpu::TextureRef& texture, int width,
                                                        int height) {
  // The copy is encoded even when the conversion later bails out, so the pass-through can succeed
  // while the function returns false.
  if (!commandBuffer || !source || width <= 0 || height <= 0) return false;
  if (destination) {
    gpu::BlitCommandEncoder* blit = commandBuffer->blitCommandEncoder();
    if (blit) {
      // The copy length is the shorter of the two buffers, so neither end is overrun; a 16 MB
      // source into an 8 MB destination copies 8 MB.
      blit->copyFromBuffer(source, 0, destination, 0, std::min(source->length(), destination->length()));
      blit->endEncoding();
    }
  }
  if (!texture) return false;
  gpu::PipelineRef pipeline = PipelineFor(commandBuffer->device());
  if (!pipeline) return false;
  gpu::ComputeCommandEncoder* enc = commandBuffer->computeCommandEncoder();
  if (!enc) return false;
  enc->setComputePipelineState(pipeline);
  // Buffer index 0, bytes 1 and 2, and texture 0 follow the kernel's parameter order: input,
  // width, height, output.
  enc->setBuffer(source, 0, 0);
  const int32_t w = width, h = height;
  enc->setBytes(&w, 4, 1);
  enc->setBytes(&h, 4, 2);
  enc->setTexture(texture, 0);
  const size_t tw = pipeline->threadExecutionWidth();
  // For example, a width of 32 and a maximum of 1024 threads give 32×32 groups. The max with 1
  // keeps the height nonzero when the maximum is below the width.
  const size_t th = std::max<size_t>(1, pipeline->maxTotalThreadsPerThreadgroup() / tw);
  enc->dispatchThreads({size_t(width), size_t(height), 1}, {tw, th, 1});
  enc->endEncoding();
  return true;
}

__attribute__((visibility("default"))) void PrewarmMetalTap() {
  platform::GlobalQueue(platform::QoS::kUserInitiated)->Async([] {
    if (gpu::DeviceRef device = gpu::CreateSystemDefaultDevice()) PipelineFor(device);
  });
}

namespace testing {
void SetTapConvertSource(const std::string& source) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Clearing g_device as well as g_pipeline makes the next PipelineFor treat any device as new and
  // compile the replaced source.
  SourceText() = source;
  g_device = nullptr;
  g_pipeline = nullptr;
}
}  // namespace testing

}  // namespace pelko
