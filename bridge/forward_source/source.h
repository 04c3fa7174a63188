#pragma once
// A stand-in for the room's publisher: a test picture and tone, encoded to
// H.264 and Opus, packetized with RTP header extensions, with real sender
// reports from an RTP session. Used by tests and to try the endpoint by hand.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "bridge/rtc/rtc.h"

namespace meetrelay::feed {

struct options {
  std::string pattern = "ball";  // videotestsrc's pattern: "snow" makes every frame large
  int width = 640;
  int height = 360;
  int fps = 30;
  int videoKbps = 1200;
  int keyFrameSeconds = 10;  // a key frame at least this often
  bool audio = true;
  bool extensions = true;  // transport-wide sequence numbers (and audio level on audio)
};

class source {
 public:
  // RTP and RTCP packets as they leave the source's RTP session, on its
  // streaming threads.
  using handler = std::function<void(rtc::mediaKind kind, std::span<const uint8_t> packet)>;

  static std::unique_ptr<source> start(const options& opts, handler rtp, handler rtcp, rtc::error& err);
  ~source();
  source(const source&) = delete;
  source& operator=(const source&) = delete;

  // The codec as a room track would describe it.
  static rtc::codecCapability codec(rtc::mediaKind kind);
  uint32_t ssrc(rtc::mediaKind kind) const;

  // Asks the encoder for a key frame, as a room asks its publisher.
  void requestKeyFrame();
  uint64_t keyFrameRequests() const { return requests_.load(); }
  uint64_t keyFrames() const { return keyFrames_.load(); }

  void stop();

  struct impl;

 private:
  source();
  std::unique_ptr<impl> impl_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> keyFrames_{0};
};

}  // namespace meetrelay::feed
