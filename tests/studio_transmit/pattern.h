#pragma once
// The test pictures: every pixel differs from its mirror images, so a picture
// drawn upside down, mirrored or with swapped channels does not match.
#include <cstdint>

namespace transmit_test {

struct Rgba8 {
  uint8_t r, g, b, a;
};
struct Rgb10 {
  uint32_t r, g, b;  // 0..1023; alpha is always opaque
};

inline Rgba8 Pattern8(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t seed = 0) {
  return {static_cast<uint8_t>(x * 255 / (w > 1 ? w - 1 : 1)),
          static_cast<uint8_t>(y * 255 / (h > 1 ? h - 1 : 1)),
          static_cast<uint8_t>(((x + 2 * y) * 37 + seed * 101) & 0xff), 255};
}

inline Rgb10 Pattern10(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t seed = 0) {
  return {x * 1023 / (w > 1 ? w - 1 : 1), y * 1023 / (h > 1 ? h - 1 : 1),
          ((x + 2 * y) * 149 + seed * 401) % 1024};
}

// 'BGRA' bytes and an 'l10r' word (blue bits 0-9, green 10-19, red 20-29, alpha 30-31).
inline uint32_t PackBgra(Rgba8 c) {
  return uint32_t(c.b) | (uint32_t(c.g) << 8) | (uint32_t(c.r) << 16) | (uint32_t(c.a) << 24);
}
inline uint32_t PackL10r(Rgb10 c) {
  return c.b | (c.g << 10) | (c.r << 20) | (3u << 30);
}

}  // namespace transmit_test
