#pragma once
// The AudioRing: one producer (a plug-in) and one consumer (Studio) share a
// byte ring of interleaved float stereo in POSIX shared memory. Each side
// stores only its own index; the other side's index is loaded with acquire
// order so the data copy is seen before the index that publishes it.
#include <cstddef>
#include <cstdint>

namespace pelko {

struct AudioRingHeader {
  uint64_t writeIndex;
  uint64_t readIndex;
  uint32_t sampleRate;
  uint32_t channelCount;
  uint32_t bytesPerFrame;
  uint32_t attachCount;
};
static_assert(sizeof(AudioRingHeader) == 32);

inline constexpr size_t kAudioRingHeaderSize = 32;
inline constexpr size_t kAudioRingDataSize = 0x100000;
inline constexpr uint64_t kAudioRingMask = kAudioRingDataSize - 1;
inline constexpr size_t kAudioRingSize = 0x100040;  // header, data, 32 reserved bytes
inline constexpr uint32_t kAudioRingSampleRate = 48000;
inline constexpr uint32_t kAudioRingChannels = 2;
inline constexpr uint32_t kAudioRingBytesPerFrame = 8;
inline constexpr uint32_t kAudioRingMaxReadFrames = 8192;

// The 32 bytes after the data record which senders attached, each by its
// process's holder key (pid and start time, platform/surface/holder.h), so
// that the attach of a sender that ended without detaching (killed, crashed)
// can be taken back and the last sender still removes the name. A sender
// that finds both slots taken is counted in attachCount alone, as before.
struct AudioRingHolder {
  alignas(8) uint64_t key;  // 0 when free; bit 63 while a process frees it
  uint32_t pidNamespace;
  uint32_t reserved;
};
inline constexpr size_t kAudioRingHoldersOffset = kAudioRingHeaderSize + kAudioRingDataSize;
inline constexpr int kAudioRingHolderSlots = 2;
inline constexpr uint64_t kAudioRingHolderFreeing = uint64_t(1) << 63;
static_assert(kAudioRingHoldersOffset + kAudioRingHolderSlots * sizeof(AudioRingHolder) == kAudioRingSize);

// A mapping of at least kAudioRingSize bytes.
inline AudioRingHeader* RingHeader(void* mapping) {
  return static_cast<AudioRingHeader*>(mapping);
}
inline uint8_t* RingData(void* mapping) {
  return static_cast<uint8_t*>(mapping) + kAudioRingHeaderSize;
}

// The creator's header: rate, channels, frame size; indices start at 0.
void AudioRingInitHeader(void* mapping);
uint32_t AudioRingAttach(void* mapping);  // returns the new attach count
uint32_t AudioRingDetach(void* mapping);  // returns the new attach count

// Records the attach of holder `key` in a free slot; false when none is free
// (or the key is 0).
bool AudioRingRecordHolder(void* mapping, uint64_t key, uint32_t pidNamespace);
// Frees one slot of holder `key`, before its detach.
void AudioRingForgetHolder(void* mapping, uint64_t key);
// Takes back the attach of every recorded holder that `gone` says has ended
// (never below 0) and frees its slot; `self` is the caller's key and never
// gone. Returns the attaches taken back.
using AudioRingHolderGone = bool (*)(uint64_t key, uint32_t pidNamespace);
uint32_t AudioRingTakeBackGone(void* mapping, uint64_t self, AudioRingHolderGone gone);

enum class RingWrite {
  Written,
  Refused,  // no bytes, a block over the ring's size, or more than the caller supplied
  Full,     // the ring would overflow: the whole block is lost
};

// Producer: appends `frames` frames from `samples` (of `sampleBytes` bytes).
// The frame size comes from the header; a header that claims larger frames
// than the caller supplied is refused rather than read past the caller's buffer.
RingWrite AudioRingWrite(void* mapping, const void* samples, uint32_t frames, size_t sampleBytes);

// Consumer: takes up to kAudioRingMaxReadFrames frames of `channels` floats
// into `out` (room for kAudioRingMaxReadFrames * channels floats). Returns the
// frames taken; 0 for an empty doorbell (wrong channel count, nothing waiting,
// or indices that went backwards). `unread`, when given, receives the whole
// frames that were waiting (0 for a wrong channel count or backward indices).
uint32_t AudioRingRead(void* mapping, uint32_t channels, float* out, uint64_t* unread = nullptr);

// Consumer on mapping: skip whatever sound was written before it listened.
void AudioRingSkipToWrite(void* mapping);

}  // namespace pelko
