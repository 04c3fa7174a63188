#pragma once
// The test sound: in a stereo ring a 1 kHz tone on the left and a marker ramp
// on the right; in a mono ring the marker alone. The ramp tells every frame's
// position within 2^20 frames (about 22 s at 48 kHz), so a recording can be
// matched frame for frame against what was written: a gap, a repeat or a
// reordering breaks the match.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace transmit_test {

inline constexpr uint32_t kToneHz = 1000;
inline constexpr uint64_t kMarkerPeriod = 1u << 20;

// Exact in a float: at most 20 significant bits.
inline float Marker(uint64_t frame) {
  return static_cast<float>(frame % kMarkerPeriod) / static_cast<float>(kMarkerPeriod) - 0.5f;
}

inline float Tone(uint64_t frame, uint32_t rate) {
  const double phase = 2.0 * M_PI * static_cast<double>(kToneHz) * static_cast<double>(frame % rate) / rate;
  return static_cast<float>(0.5 * std::sin(phase));
}

inline float Signal(uint64_t frame, uint32_t channel, uint32_t channels, uint32_t rate) {
  if (channels == 1) return Marker(frame);
  return channel == 0 ? Tone(frame, rate) : Marker(frame);
}

// The frame whose marker is `value`, modulo the period; -1 when no frame has it.
inline int64_t MarkerFrame(float value) {
  const double position = (static_cast<double>(value) + 0.5) * kMarkerPeriod;
  const int64_t frame = std::llround(position);
  if (frame < 0 || frame >= static_cast<int64_t>(kMarkerPeriod) ||
      Marker(static_cast<uint64_t>(frame)) != value) {
    return -1;
  }
  return frame;
}

// The frequency of the first channel of interleaved sound, from its rising
// zero crossings after the first `skip` frames; 0 without two crossings.
inline double ToneHz(const std::vector<float>& samples, uint32_t channels, uint32_t rate, size_t skip = 0) {
  const size_t frames = channels ? samples.size() / channels : 0;
  size_t crossings = 0, first = 0, last = 0;
  for (size_t f = skip + 1; f < frames; ++f) {
    if (samples[(f - 1) * channels] < 0 && samples[f * channels] >= 0) {
      if (crossings++ == 0) first = f;
      last = f;
    }
  }
  return crossings < 2 ? 0 : double(crossings - 1) * rate / double(last - first);
}

}  // namespace transmit_test
