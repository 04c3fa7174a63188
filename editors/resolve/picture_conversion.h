#pragma once
// The effect's work on a picture: the output becomes an exact copy of the
// source, and a tapped picture also lands, turned top-down, in a surface in
// one of the formats Studio takes.
#include <cstddef>
#include <cstdint>

#include "sdk/openfx/ofx_support.h"

namespace pelko {

// The CPU row processor: copies the source into the destination row by row
// and, with a surface, converts each row to 8-bit BGRA into the surface row
// that stands upright (the host's rows go bottom-up). Bands of rows run on
// the host's threads.
class Rows : public OFX::ImageProcessor {
 public:
  // `surfaceBase` null: the copy alone.
  Rows(OFX::ImageEffect& effect, OFX::Image* src, OFX::Image* dst, void* surfaceBase, size_t surfaceRowBytes);
  ~Rows() override;

  void multiThreadProcessImages(OfxRectI window) override;

 private:
  OFX::Image* srcImage;
  void* surfaceBase;
  size_t surfaceRowBytes;
};

// One row of float RGBA to BGRA bytes, each channel clamped to [0, 1],
// scaled to 0...255 and rounded.
void ConvertRowToBgra(const float* src, uint8_t* dst, int width);

}  // namespace pelko
