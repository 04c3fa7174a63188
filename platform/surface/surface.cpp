#include "platform/surface/surface.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/surface/surface_header.h"

namespace platform {

struct IOSurfaceOpaque {
  std::atomic<int32_t> refs{1};
  std::atomic<int32_t> locks{0};
  int fd = -1;
  uint8_t* map = nullptr;
  size_t mapSize = 0;
  // Copies of the header taken when it was checked. The shared page can be
  // rewritten by any process that maps it, so these are what we believe.
  uint32_t width = 0, height = 0, pixelFormat = 0, bytesPerElement = 0, bytesPerRow = 0;
  uint64_t allocSize = 0;
  uint32_t id = 0;

  SurfaceHeader* shared() const { return reinterpret_cast<SurfaceHeader*>(map); }
  std::atomic_ref<int32_t> useCount() const { return std::atomic_ref<int32_t>(shared()->useCount); }
  std::atomic_ref<uint32_t> seed() const { return std::atomic_ref<uint32_t>(shared()->seed); }
};

static_assert(std::atomic_ref<int32_t>::is_always_lock_free && std::atomic_ref<uint32_t>::is_always_lock_free,
              "shared counters must be address-free");

namespace {

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

uint64_t PageRound(uint64_t n) {
  return (n + kSurfaceHeaderSize - 1) & ~uint64_t(kSurfaceHeaderSize - 1);
}

// The geometry rules every surface obeys; overflow-free since each factor is
// bounded first.
bool GeometryValid(uint32_t width, uint32_t height, uint32_t bpe, uint32_t bpr, uint64_t allocSize) {
  if (width == 0 || height == 0 || width > kIOSurfaceMaxDimension || height > kIOSurfaceMaxDimension)
    return false;
  if (bpe == 0 || bpe > kIOSurfaceMaxBytesPerElement) return false;
  if (bpr > kIOSurfaceMaxBytesPerRow || uint64_t(bpr) < uint64_t(width) * bpe) return false;
  return allocSize >= uint64_t(height) * bpr;
}

void Destroy(IOSurfaceOpaque* s) {
  if (s->map) munmap(s->map, s->mapSize);
  if (s->fd >= 0) close(s->fd);
  delete s;
}

}  // namespace

IOSurfaceRef IOSurfaceCreate(int32_t width, int32_t height, OSType pixelFormat, int32_t bytesPerElement,
                             size_t bytesPerRowAlignment) {
  if (width <= 0 || height <= 0 || bytesPerElement <= 0) return nullptr;
  if (bytesPerRowAlignment == 0 || (bytesPerRowAlignment & (bytesPerRowAlignment - 1)) != 0 ||
      bytesPerRowAlignment > kIOSurfaceMaxBytesPerRow)
    return nullptr;
  if (uint32_t(width) > kIOSurfaceMaxDimension || uint32_t(height) > kIOSurfaceMaxDimension ||
      uint32_t(bytesPerElement) > kIOSurfaceMaxBytesPerElement)
    return nullptr;
  const uint64_t bpr = (uint64_t(width) * uint32_t(bytesPerElement) + bytesPerRowAlignment - 1) &
                       ~uint64_t(bytesPerRowAlignment - 1);
  if (bpr > kIOSurfaceMaxBytesPerRow) return nullptr;
  const uint64_t allocSize = PageRound(uint64_t(height) * bpr);
  const uint64_t fileSize = kSurfaceHeaderSize + allocSize;

  auto* s = new (std::nothrow) IOSurfaceOpaque;
  if (!s) return nullptr;
  s->fd = memfd_create("pelko-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  struct stat st {};
  if (s->fd < 0 || ftruncate(s->fd, off_t(fileSize)) != 0 || fcntl(s->fd, F_ADD_SEALS, kSeals) != 0 ||
      fstat(s->fd, &st) != 0) {
    Destroy(s);
    return nullptr;
  }
  void* map = mmap(nullptr, fileSize, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, 0);
  if (map == MAP_FAILED) {
    Destroy(s);
    return nullptr;
  }
  s->map = static_cast<uint8_t*>(map);
  s->mapSize = fileSize;
  s->width = uint32_t(width);
  s->height = uint32_t(height);
  s->pixelFormat = pixelFormat;
  s->bytesPerElement = uint32_t(bytesPerElement);
  s->bytesPerRow = uint32_t(bpr);
  s->allocSize = allocSize;
  s->id = uint32_t(st.st_ino);

  // A fresh memfd reads as zeros, so useCount and seed start at 0.
  SurfaceHeader* h = s->shared();
  h->width = s->width;
  h->height = s->height;
  h->pixelFormat = s->pixelFormat;
  h->bytesPerElement = s->bytesPerElement;
  h->bytesPerRow = s->bytesPerRow;
  h->allocSize = s->allocSize;
  h->id = s->id;
  h->headerSize = kSurfaceHeaderSize;
  h->version = kSurfaceVersion;
  std::atomic_ref<uint32_t>(h->magic).store(kSurfaceMagic, std::memory_order_release);
  return s;
}

namespace {

// Maps a surface from a descriptor that the call owns (closed on failure).
IOSurfaceRef LookupOwnedFd(int fd) {
  if (fd < 0) return nullptr;
  // Nothing in the file is believed until it is checked against the file
  // itself. The shrink seal is what makes the mapping safe: without it the
  // sender could truncate the file under us and every access would SIGBUS.
  auto* s = new (std::nothrow) IOSurfaceOpaque;
  if (!s) {
    close(fd);
    return nullptr;
  }
  s->fd = fd;
  const int seals = fcntl(fd, F_GET_SEALS);
  struct stat st {};
  SurfaceHeader h{};
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < off_t(kSurfaceHeaderSize) || pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h) ||
      h.magic != kSurfaceMagic || h.version != kSurfaceVersion || h.headerSize != kSurfaceHeaderSize ||
      !GeometryValid(h.width, h.height, h.bytesPerElement, h.bytesPerRow, h.allocSize) ||
      h.allocSize > uint64_t(st.st_size) - kSurfaceHeaderSize || h.id != uint32_t(st.st_ino)) {
    Destroy(s);
    return nullptr;
  }
  const size_t mapSize = size_t(kSurfaceHeaderSize + h.allocSize);
  void* map = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    Destroy(s);
    return nullptr;
  }
  s->map = static_cast<uint8_t*>(map);
  s->mapSize = mapSize;
  s->width = h.width;
  s->height = h.height;
  s->pixelFormat = h.pixelFormat;
  s->bytesPerElement = h.bytesPerElement;
  s->bytesPerRow = h.bytesPerRow;
  s->allocSize = h.allocSize;
  s->id = h.id;
  return s;
}

}  // namespace

IOSurfaceRef IOSurfaceLookupFromFd(int fd) {
  return fd < 0 ? nullptr : LookupOwnedFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

mach_port_t IOSurfaceCreateMachPort(IOSurfaceRef surface) {
  return PortNameInsert(IOSurfaceCopyFd(surface));
}

IOSurfaceRef IOSurfaceLookupFromMachPort(mach_port_t port) {
  if (!MACH_PORT_VALID(port)) return nullptr;
  return LookupOwnedFd(PortNameDupFd(port));
}

int IOSurfaceCopyFd(IOSurfaceRef surface) {
  return surface ? fcntl(surface->fd, F_DUPFD_CLOEXEC, 0) : -1;
}

IOSurfaceRef IOSurfaceRetain(IOSurfaceRef surface) {
  if (surface) surface->refs.fetch_add(1, std::memory_order_relaxed);
  return surface;
}

void IOSurfaceRelease(IOSurfaceRef surface) {
  if (surface && surface->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy(surface);
}

size_t IOSurfaceGetWidth(IOSurfaceRef surface) {
  return surface ? surface->width : 0;
}
size_t IOSurfaceGetHeight(IOSurfaceRef surface) {
  return surface ? surface->height : 0;
}
OSType IOSurfaceGetPixelFormat(IOSurfaceRef surface) {
  return surface ? surface->pixelFormat : 0;
}
size_t IOSurfaceGetBytesPerElement(IOSurfaceRef surface) {
  return surface ? surface->bytesPerElement : 0;
}
size_t IOSurfaceGetBytesPerRow(IOSurfaceRef surface) {
  return surface ? surface->bytesPerRow : 0;
}
size_t IOSurfaceGetAllocSize(IOSurfaceRef surface) {
  return surface ? size_t(surface->allocSize) : 0;
}
IOSurfaceID IOSurfaceGetID(IOSurfaceRef surface) {
  return surface ? surface->id : 0;
}
void* IOSurfaceGetBaseAddress(IOSurfaceRef surface) {
  return surface ? surface->map + kSurfaceHeaderSize : nullptr;
}

IOReturn IOSurfaceLock(IOSurfaceRef surface, uint32_t options, uint32_t* seed) {
  if (!surface) return kIOReturnBadArgument;
  surface->locks.fetch_add(1, std::memory_order_acquire);
  uint32_t now;
  if (options & kIOSurfaceLockReadOnly)
    now = surface->seed().load(std::memory_order_acquire);
  else
    now = surface->seed().fetch_add(1, std::memory_order_acq_rel) + 1;
  if (seed) *seed = now;
  return kIOReturnSuccess;
}

IOReturn IOSurfaceUnlock(IOSurfaceRef surface, uint32_t /*options*/, uint32_t* seed) {
  if (!surface) return kIOReturnBadArgument;
  int32_t held = surface->locks.load(std::memory_order_relaxed);
  do {
    if (held <= 0) return kIOReturnNotLocked;
  } while (!surface->locks.compare_exchange_weak(held, held - 1, std::memory_order_release));
  if (seed) *seed = surface->seed().load(std::memory_order_acquire);
  return kIOReturnSuccess;
}

uint32_t IOSurfaceGetSeed(IOSurfaceRef surface) {
  return surface ? surface->seed().load(std::memory_order_acquire) : 0;
}

void IOSurfaceIncrementUseCount(IOSurfaceRef surface) {
  if (surface) surface->useCount().fetch_add(1, std::memory_order_acq_rel);
}

void IOSurfaceDecrementUseCount(IOSurfaceRef surface) {
  if (!surface) return;
  auto count = surface->useCount();
  int32_t held = count.load(std::memory_order_relaxed);
  while (held > 0 && !count.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel)) {
  }
}

int32_t IOSurfaceGetUseCount(IOSurfaceRef surface) {
  return surface ? surface->useCount().load(std::memory_order_acquire) : 0;
}

bool IOSurfaceIsInUse(IOSurfaceRef surface) {
  return IOSurfaceGetUseCount(surface) > 0;
}

}  // namespace platform
