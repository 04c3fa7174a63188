#pragma once
// meetrelay's client of a LiveKit room: joins with a token, publishes
// nothing, subscribes to the tracks it is asked for and hands their RTP,
// RTCP and key-frame requests through the bridge's track interfaces.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "bridge/forward.h"
#include "bridge/rtc/rtc.h"

namespace meetrelay::livekit {

// LiveKit's disconnect reasons, by their protocol numbers.
enum class reason : int {
  unknown = 0,
  clientInitiated = 1,
  duplicateIdentity = 2,
  serverShutdown = 3,
  participantRemoved = 4,
  roomDeleted = 5,
  stateMismatch = 6,
  joinFailure = 7,
  migration = 8,
  signalClose = 9,
  roomClosed = 10,
};

class client;

// A track a remote participant published.
class publication {
 public:
  publication(std::weak_ptr<client> owner, std::string sid, std::string kind, std::string mimeType);
  const std::string& sid() const { return sid_; }
  const std::string& kind() const { return kind_; }  // "audio" or "video"
  std::string mimeType() const;
  void setMimeType(std::string mime);
  // Asks the room to send (or stop sending) the track; the track itself
  // arrives through the track-subscribed callback.
  rtc::error setSubscribed(bool on);
  // Called with every RTCP packet the room sends about the track.
  void onRTCP(std::function<void(const rtc::rtcpPacket&)> handler);
  std::function<void(const rtc::rtcpPacket&)> rtcpHandler() const;

 private:
  std::weak_ptr<client> owner_;
  const std::string sid_, kind_;
  mutable std::mutex mu_;
  std::string mime_;
  std::function<void(const rtc::rtcpPacket&)> rtcp_;
};

class participant : public remoteParticipant {
 public:
  participant(std::weak_ptr<client> owner, std::string sid, std::string identity, std::string name);
  const std::string& sid() const { return sid_; }
  const std::string& identity() const { return identity_; }
  std::string name() const;
  void setName(std::string name);
  // Every publication, in the order the room listed them.
  std::vector<std::shared_ptr<publication>> publications() const;
  void setPublications(std::vector<std::shared_ptr<publication>> list);
  rtc::error writePictureLoss(uint32_t ssrc) override;

 private:
  std::weak_ptr<client> owner_;
  const std::string sid_, identity_;
  mutable std::mutex mu_;
  std::string name_;
  std::vector<std::shared_ptr<publication>> publications_;
};

struct callbacks {
  std::function<void(std::shared_ptr<remoteTrack>, std::shared_ptr<publication>,
                     std::shared_ptr<participant>)>
      trackSubscribed;
  std::function<void(const std::string& sid, std::shared_ptr<participant>)> trackSubscriptionFailed;
  std::function<void(std::shared_ptr<publication>, std::shared_ptr<participant>)> trackPublished;
  std::function<void(std::shared_ptr<publication>, std::shared_ptr<participant>)> trackUnpublished;
  std::function<void(std::shared_ptr<participant>)> participantConnected;
  std::function<void(std::shared_ptr<participant>)> participantDisconnected;
  std::function<void(reason)> disconnected;
};

// A joined room. Callbacks run one at a time on the client's own task, in
// the order the room's messages arrived.
class room {
 public:
  // Joins the room at `url` ("ws", "wss", "http" or "https") with the token.
  // Fails when the server refuses the token, closes the connection or does
  // not answer the join within 10 seconds. The token never appears in errors.
  static std::shared_ptr<room> connect(const std::string& url, const std::string& token, callbacks cb,
                                       bool autoSubscribe, rtc::error& err);
  ~room();
  room(const room&) = delete;
  room& operator=(const room&) = delete;

  std::vector<std::shared_ptr<participant>> remoteParticipants() const;
  // The reason the room ended, as recorded; unknown while it lasts.
  reason disconnectReason() const;
  // Tells the server we leave, then closes everything.
  void leave(reason why);

  // Hands one message as the server would send it to a joined client that
  // has no connection: what a fuzzer drives.
  static void digest(std::span<const uint8_t> message);

 private:
  explicit room(std::shared_ptr<client> c);
  std::shared_ptr<client> client_;
};

}  // namespace meetrelay::livekit
