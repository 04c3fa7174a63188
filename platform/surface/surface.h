#pragma once
// IOSurface on Linux: a sealed memfd with a header page followed by the
// pixels. Handles are process-local and reference-counted; the use count and
// seed live in the shared header so every process that maps the surface sees
// them; use counts are kept per holding process (surface_header.h). A surface's Mach port is a port name
// holding a duplicate of its memfd.
#include <cstddef>
#include <cstdint>

#include "platform/mach/port_names.h"

namespace platform {

using OSType = uint32_t;
using IOSurfaceID = uint32_t;
using IOReturn = int32_t;

struct IOSurfaceOpaque;
using IOSurfaceRef = IOSurfaceOpaque*;

// Four-character codes, first character in the high byte.
constexpr OSType FourCC(const char (&s)[5]) {
  return (OSType(uint8_t(s[0])) << 24) | (OSType(uint8_t(s[1])) << 16) | (OSType(uint8_t(s[2])) << 8) |
         OSType(uint8_t(s[3]));
}
// 10-bit RGB + 2-bit alpha in one little-endian u32: blue bits 0-9, green
// 10-19, red 20-29, alpha 30-31.
inline constexpr OSType kCVPixelFormatType_30RGBLEPackedWideGamut = FourCC("l10r");
// 8 bits each, bytes in memory blue, green, red, alpha.
inline constexpr OSType kCVPixelFormatType_32BGRA = FourCC("BGRA");

inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnBadArgument = int32_t(0xe00002c2);
inline constexpr IOReturn kIOReturnNotLocked = int32_t(0xe00002cc);

// Lock options.
inline constexpr uint32_t kIOSurfaceLockReadOnly = 0x1;
inline constexpr uint32_t kIOSurfaceLockAvoidSync = 0x2;

// Limits a surface must stay within, whether created here or looked up.
inline constexpr uint32_t kIOSurfaceMaxDimension = 16384;
inline constexpr uint32_t kIOSurfaceMaxBytesPerElement = 16;
inline constexpr uint32_t kIOSurfaceMaxBytesPerRow = 1u << 20;

// A new surface, or null (bad size or element size, alignment not a power of
// two, or the memory could not be had). Rows are padded to a multiple of
// `bytesPerRowAlignment`. The caller owns one reference.
IOSurfaceRef IOSurfaceCreate(int32_t width, int32_t height, OSType pixelFormat, int32_t bytesPerElement,
                             size_t bytesPerRowAlignment = 64);

IOSurfaceRef IOSurfaceRetain(IOSurfaceRef surface);  // returns `surface`; null is ignored
void IOSurfaceRelease(IOSurfaceRef surface);         // null is ignored

size_t IOSurfaceGetWidth(IOSurfaceRef surface);
size_t IOSurfaceGetHeight(IOSurfaceRef surface);
OSType IOSurfaceGetPixelFormat(IOSurfaceRef surface);
size_t IOSurfaceGetBytesPerElement(IOSurfaceRef surface);
size_t IOSurfaceGetBytesPerRow(IOSurfaceRef surface);
size_t IOSurfaceGetAllocSize(IOSurfaceRef surface);  // bytes of the pixel area
IOSurfaceID IOSurfaceGetID(IOSurfaceRef surface);
void* IOSurfaceGetBaseAddress(IOSurfaceRef surface);  // first pixel row

// Lock for CPU access. A lock without kIOSurfaceLockReadOnly bumps the seed
// (the surface is about to change); `seed` (optional) receives the seed.
IOReturn IOSurfaceLock(IOSurfaceRef surface, uint32_t options, uint32_t* seed);
IOReturn IOSurfaceUnlock(IOSurfaceRef surface, uint32_t options, uint32_t* seed);
uint32_t IOSurfaceGetSeed(IOSurfaceRef surface);

// The use count is shared by every process that maps the surface. Each
// process's holds are counted apart, so the holds of a process that has
// ended (killed, crashed) stop counting by themselves: the next count read
// anywhere frees them.
void IOSurfaceIncrementUseCount(IOSurfaceRef surface);
void IOSurfaceDecrementUseCount(IOSurfaceRef surface);  // never below 0
int32_t IOSurfaceGetUseCount(IOSurfaceRef surface);
bool IOSurfaceIsInUse(IOSurfaceRef surface);

// A fresh port name holding a duplicate of the surface's memfd (one send
// right for the caller, freed with mach_port_deallocate), or MACH_PORT_NULL.
mach_port_t IOSurfaceCreateMachPort(IOSurfaceRef surface);
// The surface behind a port name, or null when the name is unknown or what it
// holds is not a well-formed surface. The port right is not consumed.
IOSurfaceRef IOSurfaceLookupFromMachPort(mach_port_t port);

// Descriptor-level forms of the two above: a new close-on-exec duplicate of
// the memfd (caller owns it, -1 on failure), and a lookup from a borrowed fd.
int IOSurfaceCopyFd(IOSurfaceRef surface);
IOSurfaceRef IOSurfaceLookupFromFd(int fd);

}  // namespace platform
