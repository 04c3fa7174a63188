// RGBA PNG files of 8 or 16 bits per channel (16-bit samples stored big-endian
// on disk, host order in memory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelko::studio {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  int bits = 8;                  // 8 or 16 per channel
  std::vector<uint8_t> rgba8;    // bits == 8: width * height * 4, top row first
  std::vector<uint16_t> rgba16;  // bits == 16: width * height * 4, top row first

  // Channel c (0 red .. 3 alpha) of pixel (x, y), in the image's own depth.
  uint32_t At(uint32_t x, uint32_t y, int c) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 4 + c;
    return bits == 8 ? rgba8[i] : rgba16[i];
  }
};

bool WritePng(const std::string& path, const Image& image, std::string* error);
bool ReadPng(const std::string& path, Image* image, std::string* error);

}  // namespace pelko::studio
