#pragma once
// Layout of the header page at the start of every surface memfd. The fields
// up to `id` are written once by the creator; the rest change afterwards and
// are only touched atomically (std::atomic_ref).
//
// Use counts are kept per holding process: each process that raises the count
// claims a slot keyed by its pid and start time and counts its own holds
// there. A slot whose process is gone counts for nothing and is freed by the
// next process that reads the count, so a receiver killed while it held
// pictures cannot shrink the sender's pool for good. `useCount` takes the
// holds of a process that found every slot taken by live processes.
#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr uint32_t kSurfaceMagic = 0x534b4c50;  // "PLKS" in memory
inline constexpr uint32_t kSurfaceVersion = 2;         // 2: per-process holds
inline constexpr uint32_t kSurfaceHeaderSize = 4096;   // pixels start here
inline constexpr uint32_t kSurfaceHoldSlots = 64;

// Holder key: pid in bits 40-62, process start time (clock ticks since boot,
// /proc/<pid>/stat field 22) in bits 0-39; a pid that is reused gets another
// start time and so another key. 0 is a free slot. Bit 63 marks a slot that
// the process of the key is freeing.
inline constexpr uint64_t kSurfaceHoldFreeing = uint64_t(1) << 63;
constexpr uint64_t SurfaceHolderKey(uint32_t pid, uint64_t startTicks) {
  return (uint64_t(pid & 0x7fffff) << 40) | (startTicks & ((uint64_t(1) << 40) - 1));
}
constexpr uint32_t SurfaceHolderPid(uint64_t key) {
  return uint32_t((key >> 40) & 0x7fffff);
}
constexpr uint64_t SurfaceHolderStart(uint64_t key) {
  return key & ((uint64_t(1) << 40) - 1);
}

struct SurfaceHold {
  alignas(8) uint64_t holder;  // holder key, 0 when free
  int32_t count;               // holds of that process; written by it alone
  uint32_t pidNamespace;       // inode of its pid namespace (low 32 bits)
};
static_assert(sizeof(SurfaceHold) == 16);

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
  uint32_t reserved;
  SurfaceHold holds[kSurfaceHoldSlots];
};
static_assert(offsetof(SurfaceHeader, useCount) == 44);
static_assert(offsetof(SurfaceHeader, seed) == 48);
static_assert(offsetof(SurfaceHeader, holds) == 56);
static_assert(sizeof(SurfaceHeader) == 56 + 16 * kSurfaceHoldSlots);
static_assert(sizeof(SurfaceHeader) <= kSurfaceHeaderSize);
static_assert(alignof(SurfaceHeader) == 8);

}  // namespace platform
