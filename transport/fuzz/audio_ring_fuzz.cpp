// Hostile ring headers and operation sequences: whatever the other process
// stored in the shared indices, neither side may touch memory outside the
// mapping or the caller's buffers.
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/audio_ring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> mapping(pelko::kAudioRingSize);
  static std::vector<float> out(pelko::kAudioRingMaxReadFrames * 2);
  static std::vector<float> samples(pelko::kAudioRingDataSize / sizeof(float));
  if (size < sizeof(pelko::AudioRingHeader)) return 0;
  std::memcpy(mapping.data(), data, sizeof(pelko::AudioRingHeader));
  data += sizeof(pelko::AudioRingHeader);
  size -= sizeof(pelko::AudioRingHeader);
  while (size >= 5) {
    uint8_t op = data[0];
    uint32_t arg;
    std::memcpy(&arg, data + 1, 4);
    data += 5;
    size -= 5;
    if (op & 1) {
      pelko::AudioRingRead(mapping.data(), op >> 1 & 3, out.data());
    } else {
      pelko::AudioRingWrite(mapping.data(), samples.data(), arg, samples.size() * sizeof(float));
    }
  }
  return 0;
}
