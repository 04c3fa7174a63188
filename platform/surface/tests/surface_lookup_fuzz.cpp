// Lookup of a surface file whose contents come from elsewhere. Input: one
// flags byte (bit 0: seal against shrinking, bit 1: put the real inode in the
// id field, bit 2: file size from the next 4 bytes instead of header + alloc
// size), then the header bytes; the rest of the file reads as zeros.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/surface/surface.h"
#include "platform/surface/surface_header.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;
  uint32_t fileSize = 0;
  if ((flags & 4) && size >= 4) {
    std::memcpy(&fileSize, data, 4);
    data += 4;
    size -= 4;
  }
  SurfaceHeader h{};
  std::memcpy(&h, data, std::min(size, sizeof h));
  if (!(flags & 4)) fileSize = uint32_t(std::min<uint64_t>(kSurfaceHeaderSize + h.allocSize, 1u << 26));
  fileSize = std::min<uint32_t>(fileSize, 1u << 26);

  const int fd = memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return 0;
  struct stat st {};
  fstat(fd, &st);
  if (flags & 2) h.id = uint32_t(st.st_ino);
  if (ftruncate(fd, fileSize) == 0) {
    const size_t n = std::min<size_t>(sizeof h, fileSize);
    if (pwrite(fd, &h, n, 0) == ssize_t(n)) {
      if (flags & 1) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK);
      if (IOSurfaceRef s = IOSurfaceLookupFromFd(fd)) {
        // Everything the getters promise must be addressable.
        volatile uint8_t sink = 0;
        const auto* base = static_cast<const uint8_t*>(IOSurfaceGetBaseAddress(s));
        const size_t row = IOSurfaceGetWidth(s) * IOSurfaceGetBytesPerElement(s);
        for (size_t y = 0; y < IOSurfaceGetHeight(s); ++y)
          sink = sink + base[y * IOSurfaceGetBytesPerRow(s) + row - 1];
        sink = sink + base[IOSurfaceGetAllocSize(s) - 1];
        IOSurfaceIncrementUseCount(s);
        IOSurfaceDecrementUseCount(s);
        IOSurfaceRelease(s);
      }
    }
  }
  close(fd);
  return 0;
}
