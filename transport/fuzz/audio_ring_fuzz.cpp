// Hostile ring headers and operation sequences: whatever the other process
// stored in the shared indices or holder slots, neither side may touch memory
// outside the mapping or the caller's buffers, and taking back the attaches
// of ended holders never raises the count nor wraps it below zero.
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
  std::memset(mapping.data() + pelko::kAudioRingHoldersOffset, 0,
              pelko::kAudioRingSize - pelko::kAudioRingHoldersOffset);
  data += sizeof(pelko::AudioRingHeader);
  size -= sizeof(pelko::AudioRingHeader);
  while (size >= 5) {
    uint8_t op = data[0];
    uint32_t arg;
    std::memcpy(&arg, data + 1, 4);
    data += 5;
    size -= 5;
    auto* header = pelko::RingHeader(mapping.data());
    if (op & 1) {
      pelko::AudioRingRead(mapping.data(), op >> 1 & 3, out.data());
    } else if ((op & 6) == 2) {
      pelko::AudioRingRecordHolder(mapping.data(), uint64_t{arg} << (op >> 5), op);
    } else if ((op & 6) == 4) {
      const uint32_t before = header->attachCount;
      const uint32_t taken = pelko::AudioRingTakeBackGone(
          mapping.data(), uint64_t{arg} << (op >> 5), [](uint64_t key, uint32_t) { return (key & 1) != 0; });
      if (header->attachCount != before - taken || taken > before) __builtin_trap();
    } else if ((op & 6) == 6) {
      if (op & 8)
        pelko::AudioRingForgetHolder(mapping.data(), uint64_t{arg} << (op >> 5));
      else
        pelko::AudioRingAttach(mapping.data());
    } else {
      pelko::AudioRingWrite(mapping.data(), samples.data(), arg, samples.size() * sizeof(float));
    }
  }
  return 0;
}
