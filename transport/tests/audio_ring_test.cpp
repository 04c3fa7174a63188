/*
 * Runs the AudioRing functions on an ordinary zero-filled vector of kAudioRingSize bytes, with
 * stereo ramps whose every sample equals its position so order can be checked. The tests cover the
 * creator header and attach count, full and refused writes, the split at the end of the data area,
 * the 8192-frame read cap, doorbells that do not fit the ring, skipping old sound, and a
 * concurrent producer and consumer.
 */
#include "transport/audio_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace pelko;

struct Ring {
  Ring() : bytes(kAudioRingSize, 0) { AudioRingInitHeader(bytes.data()); }
  void* map() { return bytes.data(); }
  AudioRingHeader* header() { return RingHeader(bytes.data()); }
  std::vector<uint8_t> bytes;
};

std::vector<float> Frames(uint32_t count, float start) {
  // Two interleaved channels per frame; each sample is start plus its index, so Frames(4, 100)
  // gives 100 to 107.
  std::vector<float> samples(count * 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = start + static_cast<float>(i);
  return samples;
}

RingWrite Write(Ring& ring, const std::vector<float>& samples) {
  // The byte length goes separately so the producer can refuse a header whose bytesPerFrame would
  // read past the samples.
  return AudioRingWrite(ring.map(), samples.data(), static_cast<uint32_t>(samples.size() / 2),
                        samples.size() * sizeof(float));
}

TEST(AudioRing, CreatorHeader) {
  Ring ring;
  EXPECT_EQ(ring.header()->sampleRate, 48000u);
  EXPECT_EQ(ring.header()->channelCount, 2u);
  EXPECT_EQ(ring.header()->bytesPerFrame, 8u);
  EXPECT_EQ(AudioRingAttach(ring.map()), 1u);
  EXPECT_EQ(AudioRingAttach(ring.map()), 2u);
  EXPECT_EQ(AudioRingDetach(ring.map()), 1u);
  EXPECT_EQ(AudioRingDetach(ring.map()), 0u);
}

TEST(AudioRing, FullRingAcceptsExactlyItsSizeThenRefusesAFrame) {
  Ring ring;
  // At 8 bytes per stereo frame this is every frame the data area holds.
  const uint32_t all = kAudioRingDataSize / 8;
  EXPECT_EQ(Write(ring, Frames(all, 0)), RingWrite::Written);
  // writeIndex counts bytes ever written, not a position inside the data area.
  EXPECT_EQ(ring.header()->writeIndex, kAudioRingDataSize);
  EXPECT_EQ(Write(ring, Frames(1, 0)), RingWrite::Full);
  EXPECT_EQ(ring.header()->writeIndex, kAudioRingDataSize);
}

TEST(AudioRing, ProducerRefusals) {
  Ring ring;
  auto one = Frames(1, 0);
  EXPECT_EQ(AudioRingWrite(ring.map(), one.data(), 0, 8), RingWrite::Refused);
  // One frame more than the whole data area is Refused, not Full, even on an empty ring.
  auto big = Frames(kAudioRingDataSize / 8 + 1, 0);
  EXPECT_EQ(Write(ring, big), RingWrite::Refused);
  // A header that claims bigger frames than the caller has must not make the
  // producer read past the caller's buffer.
  ring.header()->bytesPerFrame = 16;
  EXPECT_EQ(Write(ring, one), RingWrite::Refused);
  EXPECT_EQ(ring.header()->writeIndex, 0u);
}

TEST(AudioRing, BlockNearTheEndIsSplitAndReadBackInOrder) {
  Ring ring;
  // Eight bytes short of the end, so of the four 8-byte frames only the first fits before the wrap
  // and the other 24 bytes go to the start.
  const uint64_t start = kAudioRingDataSize - 8;
  ring.header()->writeIndex = start;
  ring.header()->readIndex = start;
  auto block = Frames(4, 100);
  ASSERT_EQ(Write(ring, block), RingWrite::Written);
  float first[2];
  std::memcpy(first, RingData(ring.map()) + kAudioRingDataSize - 8, 8);
  EXPECT_EQ(first[0], 100.f);
  float wrapped[2];
  std::memcpy(wrapped, RingData(ring.map()), 8);
  // Frame 0 holds 100 and 101, so the data area starts with frame 1's first sample, 102.
  EXPECT_EQ(wrapped[0], 102.f);

  std::vector<float> out(kAudioRingMaxReadFrames * 2);
  ASSERT_EQ(AudioRingRead(ring.map(), 2, out.data()), 4u);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), out.begin()));
  // Like writeIndex, the read index grows past kAudioRingDataSize by the 32 bytes read instead of
  // wrapping.
  EXPECT_EQ(ring.header()->readIndex, start + 32);
}

TEST(AudioRing, ConsumerTakesAtMost8192FramesAndLeavesTheRest) {
  Ring ring;
  ASSERT_EQ(Write(ring, Frames(10000, 0)), RingWrite::Written);
  std::vector<float> out(kAudioRingMaxReadFrames * 2);
  uint64_t unread = 0;
  // unread reports the frames waiting before this read, 10000, while the read itself stops at
  // kAudioRingMaxReadFrames, 8192.
  EXPECT_EQ(AudioRingRead(ring.map(), 2, out.data(), &unread), 8192u);
  EXPECT_EQ(unread, 10000u);
  EXPECT_EQ(AudioRingRead(ring.map(), 2, out.data(), &unread), 10000u - 8192u);
  EXPECT_EQ(unread, 10000u - 8192u);
  // The second read starts at frame 8192, whose first sample is 8192 * 2 = 16384.
  EXPECT_EQ(out[0], 8192.f * 2);
  EXPECT_EQ(AudioRingRead(ring.map(), 2, out.data(), &unread), 0u);
  EXPECT_EQ(unread, 0u);
}

TEST(AudioRing, EmptyDoorbells) {
  Ring ring;
  ASSERT_EQ(Write(ring, Frames(16, 0)), RingWrite::Written);
  std::vector<float> out(kAudioRingMaxReadFrames * 2);
  uint64_t unread = 99;
  EXPECT_EQ(AudioRingRead(ring.map(), 1, out.data(), &unread), 0u) << "channel count differs from the ring's";
  EXPECT_EQ(unread, 0u) << "nothing counts as waiting for a doorbell that does not fit the ring";
  EXPECT_EQ(AudioRingRead(ring.map(), 3, out.data()), 0u);
  // Mismatched doorbells leave the read index where it was, so the 16 frames stay waiting.
  EXPECT_EQ(ring.header()->readIndex, 0u);

  ring.header()->readIndex = ring.header()->writeIndex + 8;  // went backwards
  EXPECT_EQ(AudioRingRead(ring.map(), 2, out.data()), 0u);

  ring.header()->readIndex = 0;
  ring.header()->writeIndex = 4;  // less than one frame
  EXPECT_EQ(AudioRingRead(ring.map(), 2, out.data()), 0u);
}

TEST(AudioRing, ConsumerThatMapsLateSkipsOldSound) {
  Ring ring;
  ASSERT_EQ(Write(ring, Frames(100, 0)), RingWrite::Written);
  // Moves the read index up to the write index, discarding the 100 frames a late consumer would
  // otherwise play.
  AudioRingSkipToWrite(ring.map());
  std::vector<float> out(kAudioRingMaxReadFrames * 2);
  EXPECT_EQ(AudioRingRead(ring.map(), 2, out.data()), 0u);
  ASSERT_EQ(Write(ring, Frames(3, 7)), RingWrite::Written);
  EXPECT_EQ(AudioRingRead(ring.map(), 2, out.data()), 3u);
  EXPECT_EQ(out[0], 7.f);
}

TEST(AudioRing, ConcurrentProducerAndConsumerLoseNothingButFullBlocks) {
  Ring ring;
  constexpr uint32_t kBlock = 480;
  constexpr int kBlocks = 4000;
  std::atomic<bool> done{false};
  std::vector<float> received;
  std::thread consumer([&] {
    std::vector<float> out(kAudioRingMaxReadFrames * 2);
    while (true) {
      // done is read before the ring, so the read after a true value sees every block written
      // before it was set.
      const bool finished = done.load();
      uint32_t n = AudioRingRead(ring.map(), 2, out.data());
      received.insert(received.end(), out.begin(), out.begin() + n * 2);
      if (n == 0 && finished) break;
    }
  });
  uint64_t written = 0;
  std::vector<float> block(kBlock * 2);
  float next = 0;
  for (int b = 0; b < kBlocks; ++b) {
    for (auto& s : block) s = next++;
    if (Write(ring, block) == RingWrite::Written) {
      written += kBlock;
    } else {
      next -= static_cast<float>(block.size());  // lost whole: resend the same values next time
      // Retrying the same block keeps the ramp unbroken.
      --b;
      std::this_thread::yield();
    }
  }
  done = true;
  consumer.join();
  ASSERT_EQ(received.size(), written * 2);
  // Each sample must equal its position: a lost, repeated or reordered frame breaks the ramp.
  for (size_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], static_cast<float>(i)) << i;
}

}  // namespace
