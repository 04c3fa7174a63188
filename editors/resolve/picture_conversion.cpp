#include "editors/resolve/picture_conversion.h"

#include <algorithm>
#include <cstring>

#include "platform/accel/rows.h"
#include "platform/accel/vimage.h"

namespace pelko {

namespace {

const Pixel_FFFF maxv = {1, 1, 1, 1};
const Pixel_FFFF minv = {0, 0, 0, 0};
// Output channel i takes input channel toBgra[i]: RGBA floats to B, G, R, A.
const uint8_t toBgra[4] = {2, 1, 0, 3};

}  // namespace

void ConvertRowToBgra(const float* src, uint8_t* dst, int width) {
  if (width <= 0) return;
  const vImage_Buffer in = {const_cast<float*>(src), 1, vImagePixelCount(width), size_t(width) * 16};
  const vImage_Buffer out = {dst, 1, vImagePixelCount(width), size_t(width) * 4};
  vImageConvert_ARGBFFFFtoARGB8888_dithered(&in, &out, maxv, minv, kvImageConvert_DitherNone, toBgra,
                                            kvImageDoNotTile);
}

Rows::Rows(OFX::ImageEffect& effect, OFX::Image* src, OFX::Image* dst, void* base, size_t rowBytes)
    : OFX::ImageProcessor(effect), srcImage(src), surfaceBase(base), surfaceRowBytes(rowBytes) {
  setDstImg(dst);
  setRenderWindow(dst->getBounds());
}

Rows::~Rows() = default;

void Rows::multiThreadProcessImages(OfxRectI window) {
  const OfxRectI out = _dstImg->getBounds();
  const OfxRectI in = srcImage->getBounds();
  // Only what the source covers is read, and only a like-for-like copy
  // passes through: a narrower row or another pixel size must not make the
  // copy read past the source.
  const int x1 = std::max(window.x1, in.x1);
  const int x2 = std::min(window.x2, in.x2);
  const int pixelBytes = _dstImg->getPixelBytes();
  const bool copy = pixelBytes > 0 && srcImage->getPixelBytes() == pixelBytes;
  const size_t surfaceWidth = size_t(window.x2 - window.x1);
  for (int y = window.y1; y < window.y2; ++y) {
    uint8_t* surfaceRow =
        surfaceBase ? static_cast<uint8_t*>(surfaceBase) + size_t(out.y2 - 1 - y) * surfaceRowBytes : nullptr;
    const void* s = x1 < x2 ? srcImage->getPixelAddress(x1, y) : nullptr;
    void* d = x1 < x2 ? _dstImg->getPixelAddress(x1, y) : nullptr;
    if (!s || !d) {
      // Nothing of this row to show: no stale picture from a reused buffer.
      if (surfaceRow) std::memset(surfaceRow, 0, surfaceWidth * 4);
      continue;
    }
    if (!surfaceRow) {
      if (copy) std::memcpy(d, s, size_t(x2 - x1) * size_t(pixelBytes));
      continue;
    }
    const size_t left = size_t(x1 - window.x1);
    const size_t right = size_t(window.x2 - x2);
    if (left) std::memset(surfaceRow, 0, left * 4);
    // One pass: each source pixel is read once for the copy and the surface.
    platform::accel::PackFloatRow(static_cast<const float*>(s), size_t(x2 - x1), surfaceRow + left * 4,
                                  platform::accel::Packed::k8888, toBgra,
                                  copy && pixelBytes == 16 ? static_cast<float*>(d) : nullptr);
    if (copy && pixelBytes != 16) std::memcpy(d, s, size_t(x2 - x1) * size_t(pixelBytes));
    if (right) std::memset(surfaceRow + (surfaceWidth - right) * 4, 0, right * 4);
  }
}

}  // namespace pelko
