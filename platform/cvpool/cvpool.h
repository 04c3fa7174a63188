#pragma once
// Core Video pixel buffers and pools on top of the IOSurface stand-in. A pixel
// buffer is a reference-counted handle over one surface; a pool hands out
// buffers of one size and format and takes them back when their last holder
// lets go. A returned buffer is handed out again only once its surface's use
// count (shared with every process that maps it) is back to 0, so a picture
// that a receiver still holds is never overwritten. Thread-safe.
#include <cstdint>

#include "platform/surface/surface.h"

namespace platform {

using CVReturn = int32_t;
using CVOptionFlags = uint64_t;
using CVPixelBufferLockFlags = uint64_t;

inline constexpr CVReturn kCVReturnSuccess = 0;
inline constexpr CVReturn kCVReturnError = -6660;
inline constexpr CVReturn kCVReturnInvalidArgument = -6661;
inline constexpr CVReturn kCVReturnAllocationFailed = -6662;
inline constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;
inline constexpr CVReturn kCVReturnInvalidSize = -6681;
inline constexpr CVReturn kCVReturnWouldExceedAllocationThreshold = -6689;
inline constexpr CVReturn kCVReturnPoolAllocationFailed = -6690;

inline constexpr CVPixelBufferLockFlags kCVPixelBufferLock_ReadOnly = 0x1;
inline constexpr CVOptionFlags kCVPixelBufferPoolFlushExcessBuffers = 0x1;

struct CVPixelBufferOpaque;
using CVPixelBufferRef = CVPixelBufferOpaque*;
struct CVPixelBufferPoolOpaque;
using CVPixelBufferPoolRef = CVPixelBufferPoolOpaque*;

// The buffer attributes of a pool, one field per attribute key.
struct CVPixelBufferAttributes {
  OSType pixelFormatType = 0;    // kCVPixelBufferPixelFormatTypeKey: 'BGRA' or 'l10r'
  int32_t width = 0;             // kCVPixelBufferWidthKey
  int32_t height = 0;            // kCVPixelBufferHeightKey
  bool ioSurfaceBacked = true;   // kCVPixelBufferIOSurfacePropertiesKey present (empty)
  bool metalCompatible = false;  // kCVPixelBufferMetalCompatibilityKey (every buffer is)
};

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);  // returns `buffer`; null is ignored
void CVPixelBufferRelease(CVPixelBufferRef buffer);             // null is ignored

// The buffer's surface (not retained), or null when the pool was made without
// IOSurface backing.
IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef buffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags);

// A pool for the given attributes (the caller owns one reference), or
// kCVReturnInvalidPixelFormat / kCVReturnInvalidSize (sizes 1 to
// kIOSurfaceMaxDimension) with *poolOut null.
CVReturn CVPixelBufferPoolCreate(const CVPixelBufferAttributes* bufferAttributes,
                                 CVPixelBufferPoolRef* poolOut);
CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef pool);
// Buffers taken earlier stay valid until their holders release them.
void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool);

// A buffer with one reference for the caller. Reuses a buffer that nobody
// holds and whose surface is not in use; otherwise makes a new one unless
// `allocationThreshold` (kCVPixelBufferPoolAllocationThresholdKey; 0 = none)
// buffers are alive already: kCVReturnWouldExceedAllocationThreshold. A
// buffer is alive while someone holds it or its surface is in use.
// kCVReturnPoolAllocationFailed when the memory cannot be had.
CVReturn CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(CVPixelBufferPoolRef pool,
                                                             uint32_t allocationThreshold,
                                                             CVPixelBufferRef* bufferOut);
CVReturn CVPixelBufferPoolCreatePixelBuffer(CVPixelBufferPoolRef pool, CVPixelBufferRef* bufferOut);

// With kCVPixelBufferPoolFlushExcessBuffers: frees the buffers that wait in
// the pool and could be reused.
void CVPixelBufferPoolFlush(CVPixelBufferPoolRef pool, CVOptionFlags options);

}  // namespace platform
