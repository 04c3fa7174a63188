// Textures over shared surfaces. Where the GL offers direct state access the
// driver copies the surface's pixels straight into the texture, as they lie:
// red and blue come out right through the texture's swizzle, so neither we
// nor the driver convert anything and there is one copy. Otherwise a dynamic
// texture is filled from the surface with the swap done on our copy.
#include "plugins/pelko-transmit/texture_upload.h"

#include <EGL/egl.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstring>

using namespace platform;

namespace {

// Texture formats with red in the low bits: the driver's copy converts
// nothing; the blue-first pixels are put right by the swizzle (direct path)
// or by our copy (fallback).
enum gs_color_format texture_format(OSType format) {
  return format == kCVPixelFormatType_30RGBLEPackedWideGamut ? GS_R10G10B10A2 : GS_RGBA;
}

// The GL calls of the direct path, looked up once. Direct state access
// leaves libobs's idea of what is bound where untouched.
struct gl_calls {
  PFNGLTEXTURESUBIMAGE2DPROC texture_sub_image_2d;
  PFNGLTEXTUREPARAMETERIPROC texture_parameter_i;
  void(APIENTRYP pixel_store_i)(GLenum, GLint);  // GL 1.0: no typedef in glext.h
  void(APIENTRYP get_integer_v)(GLenum, GLint*);
  PFNGLBINDBUFFERPROC bind_buffer;
  bool ok;
};

const gl_calls& gl() {
  static const gl_calls calls = [] {
    gl_calls c{};
    auto look = [](const char* name) { return eglGetProcAddress(name); };
    c.texture_sub_image_2d = reinterpret_cast<PFNGLTEXTURESUBIMAGE2DPROC>(look("glTextureSubImage2D"));
    c.texture_parameter_i = reinterpret_cast<PFNGLTEXTUREPARAMETERIPROC>(look("glTextureParameteri"));
    c.pixel_store_i = reinterpret_cast<decltype(c.pixel_store_i)>(look("glPixelStorei"));
    c.get_integer_v = reinterpret_cast<decltype(c.get_integer_v)>(look("glGetIntegerv"));
    c.bind_buffer = reinterpret_cast<PFNGLBINDBUFFERPROC>(look("glBindBuffer"));
    c.ok = c.texture_sub_image_2d && c.texture_parameter_i && c.pixel_store_i && c.get_integer_v &&
           c.bind_buffer;
    return c;
  }();
  return calls;
}

// True when this context can take the direct path (GL 4.5 or the extension).
bool direct_upload() {
  static const bool direct = [] {
    if (!gl().ok) return false;
    GLint major = 0, minor = 0;
    gl().get_integer_v(GL_MAJOR_VERSION, &major);
    gl().get_integer_v(GL_MINOR_VERSION, &minor);
    return major > 4 || (major == 4 && minor >= 5);
  }();
  return direct;
}

GLuint gl_name(gs_texture_t* texture) {
  return *static_cast<GLuint*>(gs_texture_get_obj(texture));
}

// The surface's rows straight into the texture, with the unpack state
// libobs may rely on put back afterwards.
bool upload_direct(gs_texture_t* texture, IOSurfaceRef surface) {
  const gl_calls& g = gl();
  const size_t row = IOSurfaceGetBytesPerRow(surface);
  if (row % 4) return false;
  GLint unpack_buffer = 0, row_length = 0, alignment = 4;
  g.get_integer_v(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack_buffer);
  g.get_integer_v(GL_UNPACK_ROW_LENGTH, &row_length);
  g.get_integer_v(GL_UNPACK_ALIGNMENT, &alignment);
  if (unpack_buffer) g.bind_buffer(GL_PIXEL_UNPACK_BUFFER, 0);
  g.pixel_store_i(GL_UNPACK_ROW_LENGTH, GLint(row / 4));
  g.pixel_store_i(GL_UNPACK_ALIGNMENT, 4);
  const bool l10r = IOSurfaceGetPixelFormat(surface) == kCVPixelFormatType_30RGBLEPackedWideGamut;
  IOSurfaceLock(surface, kIOSurfaceLockReadOnly, nullptr);
  g.texture_sub_image_2d(
      gl_name(texture), 0, 0, 0, GLsizei(IOSurfaceGetWidth(surface)), GLsizei(IOSurfaceGetHeight(surface)),
      GL_RGBA, l10r ? GL_UNSIGNED_INT_2_10_10_10_REV : GL_UNSIGNED_BYTE, IOSurfaceGetBaseAddress(surface));
  IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);
  g.pixel_store_i(GL_UNPACK_ROW_LENGTH, row_length);
  g.pixel_store_i(GL_UNPACK_ALIGNMENT, alignment);
  if (unpack_buffer) g.bind_buffer(GL_PIXEL_UNPACK_BUFFER, GLuint(unpack_buffer));
  return true;
}

bool fill_texture(gs_texture_t* texture, IOSurfaceRef surface) {
  if (direct_upload()) return upload_direct(texture, surface);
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
  const bool direct = direct_upload();
  gs_texture_t* texture = gs_texture_create(width, height, texture_format(IOSurfaceGetPixelFormat(surface)),
                                            1, nullptr, direct ? 0 : GS_DYNAMIC);
  if (!texture) return nullptr;
  if (direct) {
    // The pixels arrive blue first (in the low bits): sampling swaps them back.
    gl().texture_parameter_i(gl_name(texture), GL_TEXTURE_SWIZZLE_R, GL_BLUE);
    gl().texture_parameter_i(gl_name(texture), GL_TEXTURE_SWIZZLE_B, GL_RED);
  }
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
  // A texture keeps its size; another size needs a new one, and the old one
  // stays until the new one exists.
  gs_texture_t* fresh = texture_from_surface(surface);
  if (!fresh) return false;
  gs_texture_destroy(*texture);
  *texture = fresh;
  return true;
}
