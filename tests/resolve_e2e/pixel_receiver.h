#pragma once
// A receiver that also reads every picture it is sent: each Video's surface
// is digested (64-bit FNV-1a over the pixel rows, padding left out) in
// arrival order. And the digest the effect must produce for a frame of
// resolve-host's generated clip.
#include <cstdint>
#include <mutex>
#include <vector>

#include "transport/tests/receiver_fixture.h"

namespace resolve_e2e {

struct Picture {
  int64_t arrivedUs = 0;  // uptime clock at receipt
  int64_t timeUs = 0;     // the picture's time stamp
  uint32_t width = 0, height = 0, rateNum = 0, rateDen = 0, flags = 0;
  uint64_t digest = 0;
};

class PixelReceiver : public sendertest::ReceiverFixture {
 public:
  // Stops receiving before this part of the object goes.
  ~PixelReceiver() override { Stop(); }
  void handleMachMessage(void* header) override;
  std::vector<Picture> Pictures() const;

 private:
  mutable std::mutex mu_;
  std::vector<Picture> pictures_;
};

uint64_t DigestRows(const uint8_t* base, size_t bytesPerRow, uint32_t width, uint32_t height);

// The upright BGRA bytes of frame `frame` of resolve-host's clip.
std::vector<uint8_t> ExpectedBgra(int width, int height, long frame);
uint64_t ExpectedDigest(int width, int height, long frame);

}  // namespace resolve_e2e
