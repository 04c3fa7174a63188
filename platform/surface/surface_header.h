#pragma once
// Layout of the header page at the start of every surface memfd. The fields
// up to `id` are written once by the creator; `useCount` and `seed` change
// afterwards and are only touched atomically (std::atomic_ref).
#include <cstdint>

namespace platform {

inline constexpr uint32_t kSurfaceMagic = 0x534b4c50;  // "PLKS" in memory
inline constexpr uint32_t kSurfaceVersion = 1;
inline constexpr uint32_t kSurfaceHeaderSize = 4096;  // pixels start here

struct SurfaceHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t headerSize;
  uint32_t width;
  uint32_t height;
  uint32_t pixelFormat;
  uint32_t bytesPerElement;
  uint32_t bytesPerRow;
  uint64_t allocSize;  // bytes of the pixel area, at least height * bytesPerRow
  uint32_t id;         // inode number of the memfd
  alignas(4) int32_t useCount;
  alignas(4) uint32_t seed;
};
static_assert(sizeof(SurfaceHeader) == 56);
static_assert(alignof(SurfaceHeader) == 8);

}  // namespace platform
