#pragma once
// Row kernels for the editor plug-ins' picture paths: float RGBA rows packed
// into the surface formats Studio takes, optionally copying the source floats
// out in the same pass (an effect's pass-through), so each source byte is read
// from memory once. Same results as the vImage calls in vimage.h with limits
// 0...1 and range 0...1023: every code is the clamped value, scaled and
// rounded half up; NaN gives the lowest code.
#include <cstddef>
#include <cstdint>

namespace platform::accel {

enum class Packed {
  k8888,     // four bytes; byte i takes input channel map[i] (0...255)
  k2101010,  // one word: map[0] in bits 30-31 (0...3), then map[1], map[2], map[3] in 10 bits each
};

// Converts `n` pixels of four floats at `src` into `dst` (4 bytes a pixel).
// `copy`, when not null, receives the `n * 16` source bytes unchanged; it
// must not overlap `src` or `dst`. map entries must be 0...3.
void PackFloatRow(const float* src, size_t n, void* dst, Packed format, const uint8_t map[4],
                  float* copy = nullptr);

}  // namespace platform::accel
