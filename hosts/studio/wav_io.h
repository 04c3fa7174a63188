// 32-bit float WAV files (interleaved samples).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelko::studio {

struct Sound {
  uint32_t rate = 48000;
  uint32_t channels = 2;
  std::vector<float> samples;  // interleaved, frames * channels
  size_t frames() const { return channels ? samples.size() / channels : 0; }
};

bool WriteWav(const std::string& path, const Sound& sound, std::string* error);
bool ReadWav(const std::string& path, Sound* sound, std::string* error);

}  // namespace pelko::studio
