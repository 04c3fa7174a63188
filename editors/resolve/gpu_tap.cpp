// The GPU branch of the render tap: the host renders with Metal, its images'
// pixels are GPU buffers and it brings its command queue. The render thread
// encodes, commits and returns; the picture is delivered from the command
// buffer's completion handler.
#include <algorithm>
#include <memory>
#include <mutex>

#include "editors/resolve/metal_tap.h"
#include "editors/resolve/pelko_resolve.h"
#include "platform/cvpool/cvpool.h"

namespace pelko {

namespace gpu = platform::gpu;
using Drop = IpcSender::Drop;

namespace {

gpu::BufferRef BufferOf(const OFX::Image* image) {
  auto* b = static_cast<gpu::Buffer*>(image->getPixelData());
  return b ? b->shared_from_this() : nullptr;
}

// Without the host's queue nothing orders the host's later use of the output
// after our copy, so the pass-through runs on a queue of our own and the
// render waits for it; nothing is tapped.
void PassThroughWithoutHostQueue(const gpu::BufferRef& src, const gpu::BufferRef& dst) {
  if (!src || !dst) return;
  static std::mutex mu;
  static gpu::CommandQueueRef queue;
  gpu::CommandQueueRef q;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!queue || queue->device() != src->device()) queue = src->device()->newCommandQueue();
    q = queue;
  }
  if (!q) return;
  gpu::CommandBufferRef cb = q->commandBuffer();
  if (gpu::BlitCommandEncoder* blit = cb->blitCommandEncoder()) {
    blit->copyFromBuffer(src, 0, dst, 0, std::min(src->length(), dst->length()));
    blit->endEncoding();
  }
  cb->commit();
  cb->waitUntilCompleted();
}

}  // namespace

void PelkoTransmit::GpuTap(const OFX::RenderArguments& args, OFX::Image* src, OFX::Image* dst) {
  gpu::BufferRef source = BufferOf(src);
  gpu::BufferRef output = BufferOf(dst);
  auto* hostQueue = static_cast<gpu::CommandQueue*>(args.pMetalCmdQ);
  if (!hostQueue) return PassThroughWithoutHostQueue(source, output);
  gpu::CommandQueueRef queue = hostQueue->shared_from_this();
  const OfxRectI bounds = src->getBounds();
  const int width = bounds.x2 - bounds.x1;
  const int height = bounds.y2 - bounds.y1;

  if (args.renderScale.x < 1 || args.renderScale.y < 1) {
    gpu::CommandBufferRef cb = queue->commandBuffer();
    RunMetalTap(cb, source, output, nullptr, width, height);
    cb->commit();
    CountSkip(args.renderScale.x, src);
    return;
  }
  if (width < 1 || height < 1) return;

  platform::CVPixelBufferRef buffer =
      ctx->pool.Take(width, height, platform::kCVPixelFormatType_30RGBLEPackedWideGamut);
  gpu::TextureDescriptor desc;
  desc.pixelFormat = gpu::PixelFormat::kBGR10A2Unorm;
  desc.width = size_t(width);
  desc.height = size_t(height);
  desc.mipmapLevelCount = 1;
  desc.usage = gpu::kTextureUsageShaderWrite;
  desc.storageMode = gpu::StorageMode::kShared;
  gpu::TextureRef texture;
  if (buffer) texture = queue->device()->newTexture(desc, platform::CVPixelBufferGetIOSurface(buffer), 0);

  gpu::CommandBufferRef cb = queue->commandBuffer();
  if (!texture) {
    ctx->sender.NoteDrop(buffer ? Drop::NoTexture : Drop::NoBuffer);
    platform::CVPixelBufferRelease(buffer);
    RunMetalTap(cb, source, output, nullptr, width, height);
    cb->commit();
    return;
  }
  if (!RunMetalTap(cb, source, output, texture, width, height)) {
    ctx->sender.NoteDrop(Drop::Copy);
    platform::CVPixelBufferRelease(buffer);
    cb->commit();
    return;
  }

  const auto [rateNum, rateDen] = RateToRational(sourceClip->getFrameRate());
  const uint64_t serial = ctx->ClaimRender(args.time);
  const int64_t now = NowUs();
  LogRenderLead(args.time, rateNum, rateDen, now);
  auto held = std::make_shared<Frame>(Frame{buffer, width, height, rateNum, rateDen, args.time, now});
  cb->addCompletedHandler([ctx = ctx, held, serial](gpu::CommandBuffer& done) {
    if (done.status() == gpu::CommandBufferStatus::kError) {
      ctx->sender.NoteDrop(Drop::Copy);
      platform::CVPixelBufferRelease(held->buffer);
      held->buffer = nullptr;
      return;
    }
    Deliver(*ctx, *held, serial);
  });
  cb->commit();
}

}  // namespace pelko
