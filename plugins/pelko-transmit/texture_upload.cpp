// Textures over shared surfaces: a dynamic texture filled from the surface's
// mapped pixels, updated in place while pictures keep their size.
#include "plugins/pelko-transmit/texture_upload.h"

#include <cstring>

using namespace platform;

namespace {

// Both formats are uploaded in the order the GPU keeps them (red in the low
// bits), so the driver's own copy needs no conversion pass: the swap rides on
// the one copy made here.
enum gs_color_format texture_format(OSType format) {
  return format == kCVPixelFormatType_30RGBLEPackedWideGamut ? GS_R10G10B10A2 : GS_RGBA;
}

bool fill_texture(gs_texture_t* texture, IOSurfaceRef surface) {
  uint8_t* dst = nullptr;
  uint32_t dst_row = 0;
  if (!gs_texture_map(texture, &dst, &dst_row)) return false;
  IOSurfaceLock(surface, kIOSurfaceLockReadOnly, nullptr);
  copy_pixels(dst, dst_row, static_cast<const uint8_t*>(IOSurfaceGetBaseAddress(surface)),
              IOSurfaceGetBytesPerRow(surface), static_cast<uint32_t>(IOSurfaceGetWidth(surface)),
              static_cast<uint32_t>(IOSurfaceGetHeight(surface)), IOSurfaceGetPixelFormat(surface));
  IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);
  gs_texture_unmap(texture);
  return true;
}

}  // namespace

// ---- pixels into textures --------------------------------------------------------

namespace {

// Swaps the field in the low bits (mask `low`) with the one `shift` bits up,
// keeping the rest: eight pixels at a time, since this copy is on the graphics
// thread for every picture.
template <uint32_t kLow, uint32_t kShift>
void swap_fields(uint8_t* dst, uint32_t dst_row, const uint8_t* src, size_t src_row, uint32_t width,
                 uint32_t height) {
  constexpr uint32_t kKeep = ~(kLow | (kLow << kShift));
  using v8u = uint32_t __attribute__((vector_size(32)));
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* in = src + size_t(y) * src_row;
    uint8_t* out = dst + size_t(y) * dst_row;
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
      v8u v;
      std::memcpy(&v, in + 4 * size_t(x), sizeof v);
      v = (v & kKeep) | ((v & kLow) << kShift) | ((v >> kShift) & kLow);
      std::memcpy(out + 4 * size_t(x), &v, sizeof v);
    }
    for (; x < width; ++x) {
      uint32_t v;
      std::memcpy(&v, in + 4 * size_t(x), 4);
      v = (v & kKeep) | ((v & kLow) << kShift) | ((v >> kShift) & kLow);
      std::memcpy(out + 4 * size_t(x), &v, 4);
    }
  }
}

}  // namespace

void copy_pixels(uint8_t* dst, uint32_t dst_row, const uint8_t* src, size_t src_row, uint32_t width,
                 uint32_t height, OSType format) {
  if (format == kCVPixelFormatType_30RGBLEPackedWideGamut) {
    // 'l10r': blue in bits 0-9 and red in 20-29 trade places.
    swap_fields<0x3ffu, 20>(dst, dst_row, src, src_row, width, height);
  } else {
    // 'BGRA' bytes: blue and red trade places.
    swap_fields<0xffu, 16>(dst, dst_row, src, src_row, width, height);
  }
}

gs_texture_t* texture_from_surface(IOSurfaceRef surface) {
  const uint32_t width = static_cast<uint32_t>(IOSurfaceGetWidth(surface));
  const uint32_t height = static_cast<uint32_t>(IOSurfaceGetHeight(surface));
  gs_texture_t* texture = gs_texture_create(width, height, texture_format(IOSurfaceGetPixelFormat(surface)),
                                            1, nullptr, GS_DYNAMIC);
  if (!texture) return nullptr;
  if (!fill_texture(texture, surface)) {
    gs_texture_destroy(texture);
    return nullptr;
  }
  return texture;
}

bool texture_rebind(gs_texture_t** texture, IOSurfaceRef surface) {
  if (gs_texture_get_width(*texture) == IOSurfaceGetWidth(surface) &&
      gs_texture_get_height(*texture) == IOSurfaceGetHeight(surface)) {
    return fill_texture(*texture, surface);
  }
  // A dynamic texture keeps its size; another size needs a new one, and the
  // old one stays until the new one exists.
  gs_texture_t* fresh = texture_from_surface(surface);
  if (!fresh) return false;
  gs_texture_destroy(*texture);
  *texture = fresh;
  return true;
}
