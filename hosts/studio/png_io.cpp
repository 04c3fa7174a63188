/*
 * WritePng and ReadPng convert between Image and PNG files using libpng. 8-bit images go through
 * the simplified png_image API in one call. 16-bit images are written row by row with the
 * low-level API, with each sample split into a high and a low byte. ReadPng expands palette, gray
 * and sub-byte files to RGB and adds opaque alpha where the file has none, so the buffer it fills
 * holds four samples per pixel. Both functions return errors through setjmp on libpng's jump
 * buffer, and FileCloser closes the file whenever the function returns.
 */
#include "hosts/studio/png_io.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace pelko::studio {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

bool WritePng(const std::string& path, const Image& image, std::string* error) {
  if (image.width == 0 || image.height == 0 || (image.bits != 8 && image.bits != 16)) {
    *error = "empty image or unsupported depth";
    return false;
  }
  png_image png = {};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = image.bits == 16 ? PNG_FORMAT_LINEAR_RGB_ALPHA : PNG_FORMAT_RGBA;
  // The simplified API writes 16-bit data as linear light; write those by hand
  // so that the stored numbers are exactly the samples we read back.
  if (image.bits == 8) {
    // A stride of 0 lets libpng take rows as tightly packed width * 4 bytes; this call opens,
    // writes and closes the file itself.
    if (!png_image_write_to_file(&png, path.c_str(), 0, image.rgba8.data(), 0, nullptr)) {
      *error = png.message;
      return false;
    }
    return true;
  }
  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "wb"));
  if (!file) {
    *error = "cannot create " + path;
    return false;
  }
  png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = w ? png_create_info_struct(w) : nullptr;
  // A null w leaves info null as well, so this one check covers both failures.
  if (!info) {
    png_destroy_write_struct(&w, nullptr);
    *error = "out of memory";
    return false;
  }
  // One output row holds width * 4 samples at 2 bytes each.
  std::vector<uint8_t> row(static_cast<size_t>(image.width) * 8);
  // Any libpng error in the calls below lands here; both structs are destroyed, and the unique_ptr
  // still closes the file.
  if (setjmp(png_jmpbuf(w))) {
    png_destroy_write_struct(&w, &info);
    *error = "libpng write failed";
    return false;
  }
  png_init_io(w, file.get());
  png_set_IHDR(w, info, image.width, image.height, 16, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w, info);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint16_t* src = &image.rgba16[static_cast<size_t>(y) * image.width * 4];
    for (size_t i = 0; i < static_cast<size_t>(image.width) * 4; ++i) {
      // PNG keeps 16-bit samples high byte first: 0x1234 becomes the bytes 0x12, 0x34.
      row[2 * i] = static_cast<uint8_t>(src[i] >> 8);
      row[2 * i + 1] = static_cast<uint8_t>(src[i] & 0xff);
    }
    png_write_row(w, row.data());
  }
  png_write_end(w, nullptr);
  png_destroy_write_struct(&w, &info);
  return true;
}

bool ReadPng(const std::string& path, Image* image, std::string* error) {
  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
  if (!file) {
    *error = "cannot open " + path;
    return false;
  }
  png_structp r = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = r ? png_create_info_struct(r) : nullptr;
  if (!info) {
    png_destroy_read_struct(&r, nullptr, nullptr);
    *error = "out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(r))) {
    png_destroy_read_struct(&r, &info, nullptr);
    *error = "libpng read failed: " + path;
    return false;
  }
  png_init_io(r, file.get());
  png_read_info(r, info);
  const uint32_t width = png_get_image_width(r, info);
  const uint32_t height = png_get_image_height(r, info);
  const int depth = png_get_bit_depth(r, info);
  const int type = png_get_color_type(r, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(r);
  // Sub-byte depths are unpacked to one sample per byte.
  if (depth < 8) png_set_packing(r);
  // The filler is placed after the colour channels, so alpha ends up in channel 3 at full value
  // for the file's depth.
  if (!(type & PNG_COLOR_MASK_ALPHA)) png_set_add_alpha(r, depth == 16 ? 0xffff : 0xff, PNG_FILLER_AFTER);
  // Applies the transforms to info so that png_get_rowbytes reports the expanded row size.
  png_read_update_info(r, info);
  image->width = width;
  image->height = height;
  image->bits = depth == 16 ? 16 : 8;
  const size_t stride = png_get_rowbytes(r, info);
  std::vector<uint8_t> bytes(stride * height);
  std::vector<png_bytep> rows(height);
  for (uint32_t y = 0; y < height; ++y) rows[y] = &bytes[y * stride];
  png_read_image(r, rows.data());
  png_read_end(r, nullptr);
  png_destroy_read_struct(&r, &info, nullptr);
  const size_t samples = static_cast<size_t>(width) * height * 4;
  if (image->bits == 8) {
    // After the transforms an 8-bit row is width * 4 bytes, so the rows already lie back to back
    // in the packed layout.
    image->rgba8.assign(bytes.begin(), bytes.begin() + samples);
    image->rgba16.clear();
  } else {
    image->rgba16.resize(samples);
    for (size_t i = 0; i < samples; ++i)
      image->rgba16[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    image->rgba8.clear();
  }
  return true;
}

}  // namespace pelko::studio
