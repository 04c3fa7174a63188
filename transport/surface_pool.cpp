/*
 * Keeps one pixel-buffer pool for the current width, height and format, rebuilding it when a
 * request changes any of them, and hands out buffers under a mutex, counting allocation failures
 * and logging the first of every 25.
 */
#include "transport/surface_pool.h"

#include "transport/log.h"

namespace pelko {

using namespace platform;

SurfacePool::~SurfacePool() {
  CVPixelBufferPoolRelease(pool_);
}

CVPixelBufferRef SurfacePool::Take(int32_t width, int32_t height, uint32_t pixelFormat) {
  std::lock_guard<std::mutex> hold(lock_);
  // No pool yet, or a change of size or format, replaces the pool; if creation fails pool_ stays
  // null and the request counts as a failure.
  if (!pool_ || width != width_ || height != height_ || pixelFormat != format_) {
    // Buffers of the old pool that are still held stay valid.
    CVPixelBufferPoolRelease(pool_);
    pool_ = nullptr;
    width_ = width;
    height_ = height;
    format_ = pixelFormat;
    CVPixelBufferAttributes attributes;
    attributes.pixelFormatType = pixelFormat;
    attributes.width = width;
    attributes.height = height;
    attributes.ioSurfaceBacked = true;
    attributes.metalCompatible = true;
    CVPixelBufferPoolCreate(&attributes, &pool_);
  }

  CVReturn result = kCVReturnPoolAllocationFailed;
  if (pool_) {
    CVPixelBufferRef buffer = nullptr;
    result = CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool_, kPoolThreshold, &buffer);
    if (result == kCVReturnSuccess && buffer) return buffer;
    CVPixelBufferRelease(buffer);
    // Reaching kPoolThreshold is back-pressure, so null is returned without counting or logging.
    if (result == kCVReturnWouldExceedAllocationThreshold) return nullptr;
    if (result == kCVReturnSuccess) result = kCVReturnPoolAllocationFailed;
  }
  const uint32_t before = failures_++;
  // before holds the count prior to this failure, so failures 1, 26, 51 and so on are logged.
  if (before % 25 == 0) {
    LogWrite(LogLevel::ERROR, "SurfacePool: no %dx%d buffer, CVReturn %d, %u failures so far", width, height,
             result, failures_);
  }
  return nullptr;
}

uint32_t SurfacePool::failures() const {
  std::lock_guard<std::mutex> hold(lock_);
  return failures_;
}

}  // namespace pelko
