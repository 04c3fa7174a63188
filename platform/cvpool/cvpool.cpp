/*
 * Implements reference-counted pixel buffers backed by IOSurface, and a pool that recycles them.
 * Every buffer and pool handle shares one PoolCore through a shared_ptr, so a buffer released
 * after its pool still reaches the mutex and the counters. When a buffer's last reference goes, it
 * returns to the idle list if the pool is still open and is destroyed otherwise. Allocation reuses
 * the first idle buffer whose surface is not in use or else makes a new one, and can refuse once
 * live buffers reach a threshold. Flushing frees idle buffers whose surfaces nobody uses.
 */
#include "platform/cvpool/cvpool.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace platform {

namespace {

struct PoolCore {
  explicit PoolCore(const CVPixelBufferAttributes& a) : attrs(a) {}
  const CVPixelBufferAttributes attrs;
  // Guards open, held and idle; attrs is const and read without it.
  std::mutex mu;
  bool open = true;                        // false once the pool itself is released
  uint32_t held = 0;                       // buffers with a holder
  std::vector<CVPixelBufferOpaque*> idle;  // buffers back in the pool
};

// Row alignment in bytes passed to IOSurfaceCreate for new buffers.
constexpr size_t kRowAlignment = 64;

}  // namespace

struct CVPixelBufferOpaque {
  // Starts at one for the creator and is reset to one when the buffer is reused from the idle
  // list.
  std::atomic<int32_t> refs{1};
  IOSurfaceRef surface = nullptr;
  // When false, CVPixelBufferGetIOSurface returns null, while the other getters still read through
  // the surface.
  bool exposeSurface = true;
  std::shared_ptr<PoolCore> pool;  // keeps the pool's books alive for the return
};

struct CVPixelBufferPoolOpaque {
  std::atomic<int32_t> refs{1};
  std::shared_ptr<PoolCore> core;
};

namespace {

// Dropping the buffer's pool reference here may free the PoolCore if this buffer was its last
// holder.
void DestroyBuffer(CVPixelBufferOpaque* b) {
  IOSurfaceRelease(b->surface);
  delete b;
}

void DestroyAll(std::vector<CVPixelBufferOpaque*>& buffers) {
  for (CVPixelBufferOpaque* b : buffers) DestroyBuffer(b);
  buffers.clear();
}

}  // namespace

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) {
  // A relaxed increment is enough because the caller already owns a reference; a null buffer is
  // passed through.
  if (buffer) buffer->refs.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
  // acq_rel makes the final decrement see every earlier write by other holders before the buffer
  // is recycled or freed.
  if (!buffer || buffer->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (PoolCore* core = buffer->pool.get()) {
    std::lock_guard lock(core->mu);
    --core->held;
    // An open pool keeps the buffer and its surface for reuse; refs stays at zero until allocation
    // resets it.
    if (core->open) {
      core->idle.push_back(buffer);
      return;
    }
  }
  // Reached for buffers with no pool and for buffers whose pool was released, so buffers that
  // outlive the pool are still freed.
  DestroyBuffer(buffer);
}

IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef buffer) {
  // Null when the pool was not asked for IOSurface backing, though a surface still backs the
  // buffer.
  return buffer && buffer->exposeSurface ? buffer->surface : nullptr;
}
size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) {
  return buffer ? IOSurfaceGetWidth(buffer->surface) : 0;
}
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) {
  return buffer ? IOSurfaceGetHeight(buffer->surface) : 0;
}
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) {
  return buffer ? IOSurfaceGetPixelFormat(buffer->surface) : 0;
}
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer) {
  return buffer ? IOSurfaceGetBytesPerRow(buffer->surface) : 0;
}
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer) {
  return buffer ? IOSurfaceGetBaseAddress(buffer->surface) : nullptr;
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags) {
  if (!buffer) return kCVReturnInvalidArgument;
  // Only the read-only flag is passed on; unlock translates flags the same way, so callers pass
  // matching flags to both.
  const uint32_t options = (flags & kCVPixelBufferLock_ReadOnly) ? kIOSurfaceLockReadOnly : 0;
  return IOSurfaceLock(buffer->surface, options, nullptr) == kIOReturnSuccess ? kCVReturnSuccess
                                                                              : kCVReturnError;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags) {
  if (!buffer) return kCVReturnInvalidArgument;
  const uint32_t options = (flags & kCVPixelBufferLock_ReadOnly) ? kIOSurfaceLockReadOnly : 0;
  return IOSurfaceUnlock(buffer->surface, options, nullptr) == kIOReturnSuccess ? kCVReturnSuccess
                                                                                : kCVReturnError;
}

CVReturn CVPixelBufferPoolCreate(const CVPixelBufferAttributes* attrs, CVPixelBufferPoolRef* poolOut) {
  // The out pointer is cleared before the other checks, so every later failure leaves it null.
  if (!poolOut) return kCVReturnInvalidArgument;
  *poolOut = nullptr;
  if (!attrs) return kCVReturnInvalidArgument;
  if (attrs->pixelFormatType != kCVPixelFormatType_32BGRA &&
      attrs->pixelFormatType != kCVPixelFormatType_30RGBLEPackedWideGamut)
    return kCVReturnInvalidPixelFormat;
  // Each side must lie between 1 and kIOSurfaceMaxDimension; the casts come only after
  // non-positive values are ruled out, so a negative width cannot wrap into range.
  if (attrs->width <= 0 || attrs->height <= 0 || uint32_t(attrs->width) > kIOSurfaceMaxDimension ||
      uint32_t(attrs->height) > kIOSurfaceMaxDimension)
    return kCVReturnInvalidSize;
  auto* pool = new (std::nothrow) CVPixelBufferPoolOpaque;
  if (!pool) return kCVReturnAllocationFailed;
  // PoolCore copies the attributes, so the caller's struct need not outlive the call.
  pool->core = std::make_shared<PoolCore>(*attrs);
  *poolOut = pool;
  return kCVReturnSuccess;
}

CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef pool) {
  if (pool) pool->refs.fetch_add(1, std::memory_order_relaxed);
  return pool;
}

void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool) {
  // On the last release, the core is marked closed so returning buffers get destroyed, and the
  // idle list is taken under the lock and destroyed outside it; buffers still held free themselves
  // when released.
  if (!pool || pool->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::vector<CVPixelBufferOpaque*> idle;
  {
    std::lock_guard lock(pool->core->mu);
    pool->core->open = false;
    idle.swap(pool->core->idle);
  }
  DestroyAll(idle);
  delete pool;
}

CVReturn CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(CVPixelBufferPoolRef pool,
                                                             uint32_t allocationThreshold,
                                                             CVPixelBufferRef* bufferOut) {
  if (!bufferOut) return kCVReturnInvalidArgument;
  *bufferOut = nullptr;
  if (!pool) return kCVReturnInvalidArgument;
  PoolCore& core = *pool->core;
  {
    std::lock_guard lock(core.mu);
    // Alive: held here, or back in the pool with a surface someone (maybe in
    // another process) still uses.
    uint32_t alive = core.held;
    CVPixelBufferOpaque* reusable = nullptr;
    size_t reusableAt = 0;
    // Scans the whole idle list: buffers in use count toward alive, and the first free one is
    // picked for reuse. Example: held 2 and three idle buffers with one in use gives alive 3;
    // threshold 3 refuses, threshold 4 reuses one of the two free buffers.
    for (size_t i = 0; i < core.idle.size(); ++i) {
      if (IOSurfaceIsInUse(core.idle[i]->surface))
        ++alive;
      else if (!reusable) {
        reusable = core.idle[i];
        reusableAt = i;
      }
    }
    // A threshold of zero means no limit; plain CVPixelBufferPoolCreatePixelBuffer passes zero.
    if (allocationThreshold != 0 && alive >= allocationThreshold)
      return kCVReturnWouldExceedAllocationThreshold;
    ++core.held;  // counted now so concurrent callers respect the threshold
    if (reusable) {
      core.idle.erase(core.idle.begin() + ptrdiff_t(reusableAt));
      // The reused buffer already carries its pool reference from its first allocation.
      reusable->refs.store(1, std::memory_order_relaxed);
      *bufferOut = reusable;
      return kCVReturnSuccess;
    }
  }
  // A new buffer is made outside the lock; its slot was reserved above.
  auto* b = new (std::nothrow) CVPixelBufferOpaque;
  if (b) {
    // Four bytes per pixel for both accepted formats, with rows aligned to kRowAlignment.
    b->surface =
        IOSurfaceCreate(core.attrs.width, core.attrs.height, core.attrs.pixelFormatType, 4, kRowAlignment);
    b->exposeSurface = core.attrs.ioSurfaceBacked;
  }
  // On failure, the slot reserved under the lock is given back so held counts only buffers handed
  // out.
  if (!b || !b->surface) {
    if (b) delete b;
    std::lock_guard lock(core.mu);
    --core.held;
    return kCVReturnPoolAllocationFailed;
  }
  // Only new buffers get the core here; this shared reference is what lets a buffer find its
  // pool's books after the pool handle is gone.
  b->pool = pool->core;
  *bufferOut = b;
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferPoolCreatePixelBuffer(CVPixelBufferPoolRef pool, CVPixelBufferRef* bufferOut) {
  return CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, 0, bufferOut);
}

void CVPixelBufferPoolFlush(CVPixelBufferPoolRef pool, CVOptionFlags options) {
  // Without the excess-buffers flag, a flush does nothing.
  if (!pool || !(options & kCVPixelBufferPoolFlushExcessBuffers)) return;
  std::vector<CVPixelBufferOpaque*> freed;
  {
    std::lock_guard lock(pool->core->mu);
    auto& idle = pool->core->idle;
    // i advances only past kept buffers, because erase shifts the next buffer into slot i.
    for (size_t i = 0; i < idle.size();) {
      if (IOSurfaceIsInUse(idle[i]->surface)) {
        ++i;
      } else {
        freed.push_back(idle[i]);
        idle.erase(idle.begin() + ptrdiff_t(i));
      }
    }
  }
  // Surfaces are released after the lock is dropped, as in pool release.
  DestroyAll(freed);
}

}  // namespace platform
