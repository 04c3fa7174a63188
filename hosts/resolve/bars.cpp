#include "hosts/resolve/bars.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hosts/picture_stamp.h"

namespace resolvehost {
namespace {

// 5x7 digits, one byte per row, bit 4 = leftmost column.
constexpr uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}};

// 75% bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr float kBars[8][3] = {{.75f, .75f, .75f}, {.75f, .75f, 0}, {0, .75f, .75f}, {0, .75f, 0},
                               {.75f, 0, .75f},    {.75f, 0, 0},    {0, 0, .75f},    {0, 0, 0}};

}  // namespace

void DrawBars(Frame& out, int width, int height, long frame, size_t rowPad) {
  out.width = width;
  out.height = height;
  out.rowBytes = (size_t(width) * 16 + rowPad + 15) / 16 * 16;
  // Every pixel is written below; a reused buffer keeps its allocation.
  out.px.resize(out.rowBytes / sizeof(float) * size_t(height));
  const int barW = std::max(1, width / 8);
  const int shift = int((frame * std::max(1, width / 100)) % (barW * 8));
  // Two row templates, copied down the picture: the bars and, in the lower
  // quarter, a ramp, so every column differs from its neighbour.
  std::vector<float> bars(size_t(width) * 4), ramp(size_t(width) * 4);
  for (int x = 0; x < width; ++x) {
    const float* c = kBars[((x + shift) / barW) % 8];
    float v = width > 1 ? float(x) / float(width - 1) : 0.0f;
    for (int k = 0; k < 3; ++k) {
      bars[size_t(x) * 4 + size_t(k)] = c[k];
      ramp[size_t(x) * 4 + size_t(k)] = v;
    }
    bars[size_t(x) * 4 + 3] = ramp[size_t(x) * 4 + 3] = 1.0f;
  }
  const int rampTop = height - height / 4;
  for (int py = 0; py < height; ++py) {
    std::memcpy(out.Row(height - 1 - py), (py >= rampTop ? ramp : bars).data(), size_t(width) * 16);
  }
  // Frame number, white on black, scaled with the picture.
  const std::string text = std::to_string(frame);
  const int s = std::max(1, height / 108);
  const int boxW = int(text.size()) * 6 * s + 2 * s, boxH = 9 * s;
  for (int py = 0; py < std::min(boxH, height); ++py) {
    float* row = out.Row(height - 1 - py);
    for (int x = 0; x < std::min(boxW, width); ++x) {
      float on = 0.0f;
      int gx = (x - s) / s, gy = (py - s) / s;
      if (x >= s && py >= s && gy < 7) {
        size_t ch = size_t(gx / 6);
        int col = gx % 6;
        if (ch < text.size() && col < 5 && (kDigits[text[ch] - '0'][gy] >> (4 - col)) & 1) on = 1.0f;
      }
      float* p = row + size_t(x) * 4;
      p[0] = p[1] = p[2] = on;
      p[3] = 1.0f;
    }
  }
}

void StampFrame(Frame& out, long frame) {
  namespace stamp = pelko::stamp;
  for (int bit = 0; bit < stamp::kBits && (bit + 1) * stamp::kBlock <= out.width; ++bit) {
    const float v = stamp::BitSet(frame, bit) ? 1.0f : 0.0f;
    for (int py = 0; py < stamp::kBlock && py < out.height; ++py) {
      float* row = out.Row(out.height - 1 - py);
      for (int x = bit * stamp::kBlock; x < (bit + 1) * stamp::kBlock; ++x) {
        float* p = row + size_t(x) * 4;
        p[0] = p[1] = p[2] = v;
        p[3] = 1.0f;
      }
    }
  }
}

}  // namespace resolvehost
