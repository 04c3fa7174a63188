#pragma once
// A forwarded track: the room's track on one side, the local track that every
// WHEP session carries on the other.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "bridge/rtc/rtc.h"

namespace meetrelay {

// The subscribed track as the room client hands it over.
class remoteTrack {
 public:
  virtual ~remoteTrack() = default;
  // One RTP packet into `buffer`; an error once the track has ended.
  virtual rtc::error read(std::span<uint8_t> buffer, size_t& length) = 0;
  virtual rtc::mediaKind kind() const = 0;
  virtual uint32_t ssrc() const = 0;
  virtual rtc::codecCapability codec() const = 0;
};

// The participant publishing a track, asked for key frames.
class remoteParticipant {
 public:
  virtual ~remoteParticipant() = default;
  // Sends a Picture Loss Indication for the media SSRC to the publisher.
  virtual rtc::error writePictureLoss(uint32_t ssrc) = 0;
};

struct forward {
  std::shared_ptr<rtc::localTrack> local;
  std::shared_ptr<remoteTrack> remote;
  std::shared_ptr<remoteParticipant> rp;
  std::optional<rtc::senderReport> lastSR;  // guarded by bridge.mu
};

}  // namespace meetrelay
