#pragma once
// Pixel buffers backed by IOSurfaces, of one size and format at a time, for
// the pictures an IpcSender sends. At most kPoolThreshold buffers are alive at
// once, counting those a receiver still keeps in use, which bounds the
// pictures between a plug-in and Studio's screen.
#include <cstdint>
#include <mutex>

#include "platform/cvpool/cvpool.h"

namespace pelko {

inline constexpr uint32_t kPoolThreshold = 6;

class SurfacePool {
 public:
  SurfacePool() = default;
  ~SurfacePool();
  SurfacePool(const SurfacePool&) = delete;
  SurfacePool& operator=(const SurfacePool&) = delete;

  // A buffer with one reference for the caller, or null: the pipeline is full
  // (the normal back-pressure, not logged) or the allocation failed.
  platform::CVPixelBufferRef Take(int32_t width, int32_t height, uint32_t pixelFormat);

  uint32_t failures() const;

 private:
  mutable std::mutex lock_;
  platform::CVPixelBufferPoolRef pool_ = nullptr;
  int32_t width_ = 0;
  int32_t height_ = 0;
  uint32_t format_ = 0;
  uint32_t failures_ = 0;
};

}  // namespace pelko
