/*
 * Implements the shared-memory audio ring: the writer copies byte blocks in and advances
 * writeIndex, the reader copies whole frames out and advances readIndex. Both indices are stream
 * positions that only grow and are masked into the data area. Every shared field is reached
 * through std::atomic_ref, because the mapping is plain memory that another process changes at the
 * same time. Beside the data, attachCount and the two holder slots after the data track attached
 * senders; a slot is claimed by compare-exchange from 0, marked with the freeing bit while it is
 * being cleared, and lets a survivor take back the attach of a sender that ended without
 * detaching.
 */
#include "transport/audio_ring.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace pelko {
namespace {

template <typename T>
std::atomic_ref<T> Shared(T& field) {
  return std::atomic_ref<T>(field);
}

// Copies `bytes` between linear memory and the ring starting at stream
// position `position`, wrapping at the end of the data area.
void CopyIn(uint8_t* data, uint64_t position, const uint8_t* from, size_t bytes) {
  // The mask works because the data size is a power of two. Example: offset 0xFFFF8 and 16 bytes
  // give 8 bytes at the end and 8 at the start; without a wrap the second copy is 0 bytes. Callers
  // keep bytes at most kAudioRingDataSize.
  const size_t offset = position & kAudioRingMask;
  const size_t first = std::min(bytes, kAudioRingDataSize - offset);
  std::memcpy(data + offset, from, first);
  std::memcpy(data, from + first, bytes - first);
}

void CopyOut(const uint8_t* data, uint64_t position, uint8_t* to, size_t bytes) {
  const size_t offset = position & kAudioRingMask;
  const size_t first = std::min(bytes, kAudioRingDataSize - offset);
  std::memcpy(to, data + offset, first);
  std::memcpy(to + first, data, bytes - first);
}

}  // namespace

void AudioRingInitHeader(void* mapping) {
  AudioRingHeader* header = RingHeader(mapping);
  // bytesPerFrame is stored last with release order, after rate and channels. The indices are not
  // written here: a freshly sized object reads as zero.
  Shared(header->sampleRate).store(kAudioRingSampleRate, std::memory_order_relaxed);
  Shared(header->channelCount).store(kAudioRingChannels, std::memory_order_relaxed);
  Shared(header->bytesPerFrame).store(kAudioRingBytesPerFrame, std::memory_order_release);
}

uint32_t AudioRingAttach(void* mapping) {
  // fetch_add returns the old value, so 1 is added to report the new count; AudioRingDetach
  // subtracts 1 the same way.
  return Shared(RingHeader(mapping)->attachCount).fetch_add(1, std::memory_order_acq_rel) + 1;
}

uint32_t AudioRingDetach(void* mapping) {
  return Shared(RingHeader(mapping)->attachCount).fetch_sub(1, std::memory_order_acq_rel) - 1;
}

namespace {

// The slots sit right after the data area, at 32 + 0x100000 bytes into the mapping.
AudioRingHolder* Holders(void* mapping) {
  return reinterpret_cast<AudioRingHolder*>(static_cast<uint8_t*>(mapping) + kAudioRingHoldersOffset);
}

// The namespace is cleared before the key is released, so a process that claims the freed slot
// writes its own namespace after this one.
void FreeHolder(AudioRingHolder& h) {
  Shared(h.pidNamespace).store(0, std::memory_order_relaxed);
  Shared(h.key).store(0, std::memory_order_release);
}

}  // namespace

bool AudioRingRecordHolder(void* mapping, uint64_t key, uint32_t pidNamespace) {
  // 0 marks a free slot and bit 63 marks a slot being freed, so neither value can be recorded as a
  // holder.
  if (key == 0 || (key & kAudioRingHolderFreeing)) return false;
  AudioRingHolder* holders = Holders(mapping);
  for (int i = 0; i < kAudioRingHolderSlots; ++i) {
    uint64_t expected = 0;
    // Claiming with compare-exchange from 0 means two processes never take the same slot; the
    // first free slot wins.
    if (Shared(holders[i].key).compare_exchange_strong(expected, key, std::memory_order_acq_rel)) {
      // Until this store the slot reads as another namespace's, which no one
      // judges gone.
      Shared(holders[i].pidNamespace).store(pidNamespace, std::memory_order_release);
      return true;
    }
  }
  // With both slots taken, this attach is counted only in attachCount and can never be taken back.
  return false;
}

void AudioRingForgetHolder(void* mapping, uint64_t key) {
  if (key == 0) return;
  AudioRingHolder* holders = Holders(mapping);
  for (int i = 0; i < kAudioRingHolderSlots; ++i) {
    // Only a slot holding exactly this key matches; a slot someone else is already freeing carries
    // bit 63 and is skipped. Only the first match is freed.
    uint64_t expected = key;
    if (Shared(holders[i].key)
            .compare_exchange_strong(expected, key | kAudioRingHolderFreeing, std::memory_order_acq_rel)) {
      FreeHolder(holders[i]);
      return;
    }
  }
}

uint32_t AudioRingTakeBackGone(void* mapping, uint64_t self, AudioRingHolderGone gone) {
  // self must itself be a recordable key; otherwise nothing is taken back.
  if (self == 0 || (self & kAudioRingHolderFreeing)) return 0;
  AudioRingHolder* holders = Holders(mapping);
  auto count = Shared(RingHeader(mapping)->attachCount);
  uint32_t taken = 0;
  for (int i = 0; i < kAudioRingHolderSlots; ++i) {
    AudioRingHolder& h = holders[i];
    uint64_t key = Shared(h.key).load(std::memory_order_acquire);
    const uint32_t ns = Shared(h.pidNamespace).load(std::memory_order_acquire);
    // gone is asked about the key without the freeing bit, so a half-freed slot is judged by
    // whether the process freeing it has ended.
    if (key == 0 || key == self || !gone(key & ~kAudioRingHolderFreeing, ns)) continue;
    // Marked as ours first, so only one process takes the attach back and
    // never after a new holder has claimed the slot.
    if (!Shared(h.key).compare_exchange_strong(key, self | kAudioRingHolderFreeing,
                                               std::memory_order_acq_rel))
      continue;
    // A slot whose freer died may or may not have been taken back: freed
    // without taking back, so the count errs high (the name stays) rather
    // than low (a live sender's ring removed).
    if (!(key & kAudioRingHolderFreeing)) {
      // Decrements without going below 0; on failure compare_exchange_weak reloads held and the
      // loop retries. Example: held 0 means no decrement and nothing counted; held 3 becomes 2 and
      // counts 1.
      uint32_t held = count.load(std::memory_order_relaxed);
      while (held > 0 && !count.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel)) {
      }
      taken += held > 0;
    }
    // The slot is freed whether or not an attach was taken back.
    FreeHolder(h);
  }
  return taken;
}

RingWrite AudioRingWrite(void* mapping, const void* samples, uint32_t frames, size_t sampleBytes) {
  AudioRingHeader* header = RingHeader(mapping);
  // The frame size is read from the header, and the product is taken in 64 bits, so no 32-bit
  // frame count or frame size can overflow it. Example: 512 frames of 8 bytes is 4096 bytes.
  const uint64_t bytes = uint64_t{frames} * Shared(header->bytesPerFrame).load(std::memory_order_relaxed);
  if (bytes == 0 || bytes > kAudioRingDataSize || bytes > sampleBytes) return RingWrite::Refused;

  // The writer's own index is loaded relaxed; the reader's index with acquire, so the reader's
  // copy-out is finished before that space is overwritten.
  const uint64_t write = Shared(header->writeIndex).load(std::memory_order_relaxed);
  const uint64_t read = Shared(header->readIndex).load(std::memory_order_acquire);
  // write - read is the unread byte count. Example: 1 MiB - 4 KiB unread plus an 8 KiB block gives
  // Full, and nothing of the block is written.
  if (write + bytes - read > kAudioRingDataSize) return RingWrite::Full;

  CopyIn(RingData(mapping), write, static_cast<const uint8_t*>(samples), bytes);
  // Released after the copy, so a reader that acquires writeIndex also sees the copied bytes.
  Shared(header->writeIndex).store(write + bytes, std::memory_order_release);
  return RingWrite::Written;
}

uint32_t AudioRingRead(void* mapping, uint32_t channels, float* out, uint64_t* unread) {
  AudioRingHeader* header = RingHeader(mapping);
  if (unread) *unread = 0;
  if (channels != 1 && channels != 2) return 0;
  // The reader only accepts frames laid out with the channel count that both the caller and the
  // header give.
  if (channels != Shared(header->channelCount).load(std::memory_order_relaxed)) return 0;

  const uint64_t write = Shared(header->writeIndex).load(std::memory_order_acquire);
  const uint64_t read = Shared(header->readIndex).load(std::memory_order_relaxed);
  // Backward indices return 0 and leave unread at 0.
  if (write < read) return 0;

  // Frame size from the channel count we agreed to, never from the header.
  const uint64_t frameBytes = uint64_t{channels} * sizeof(float);
  // Trailing bytes that do not make a whole frame are not counted.
  if (unread) *unread = (write - read) / frameBytes;
  // Capped at 8192 frames. Example: stereo frames of 8 bytes with 10000 waiting gives 8192 taken
  // and 1808 left. take is at most 65536 bytes, so even hostile indices keep the copy inside the
  // data area and the caller's buffer.
  const uint64_t frames = std::min<uint64_t>((write - read) / frameBytes, kAudioRingMaxReadFrames);
  if (frames == 0) return 0;

  const uint64_t take = frames * frameBytes;
  CopyOut(RingData(mapping), read, reinterpret_cast<uint8_t*>(out), take);
  // Released after the copy-out, so the writer's acquire load sees the space free only once it has
  // been read.
  Shared(header->readIndex).store(read + take, std::memory_order_release);
  return static_cast<uint32_t>(frames);
}

// Drops everything unread by moving the read index up to the current write index.
void AudioRingSkipToWrite(void* mapping) {
  AudioRingHeader* header = RingHeader(mapping);
  Shared(header->readIndex)
      .store(Shared(header->writeIndex).load(std::memory_order_acquire), std::memory_order_release);
}

}  // namespace pelko
