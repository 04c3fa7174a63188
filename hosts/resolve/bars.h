#pragma once
// The generated clip: colour bars that move one step per frame, with the
// frame number in a box at the top left. Float RGBA, rows bottom-up as
// OpenFX images are (row 0 in memory is the picture's bottom row).
#include <cstddef>
#include <vector>

#include "platform/gpu/gpu.h"

namespace resolvehost {

struct Frame {
  int width = 0, height = 0;
  size_t rowBytes = 0;
  std::vector<float> px;
  // In GPU mode: the pixels as the effect sees them, rows width x 16 bytes.
  platform::gpu::BufferRef buffer;
  float* Row(int y) { return px.data() + size_t(y) * rowBytes / sizeof(float); }
  const float* Row(int y) const { return px.data() + size_t(y) * rowBytes / sizeof(float); }
};

// frame = the frame number shown; width, height in pixels; rows are
// rowPad bytes longer than the pixels need.
void DrawBars(Frame& out, int width, int height, long frame, size_t rowPad = 0);

// The frame number as a stamp (hosts/picture_stamp.h) over the top left corner.
void StampFrame(Frame& out, long frame);

}  // namespace resolvehost
