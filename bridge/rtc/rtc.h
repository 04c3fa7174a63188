#pragma once
// The WebRTC stack of meetrelay: peer connections that send local RTP tracks
// to a player. Built on GStreamer's webrtcbin; nothing of GObject shows here.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/rtc/packet.h"

namespace meetrelay::rtc {

enum class mediaKind { audio, video };
std::string_view kindName(mediaKind kind);  // "audio", "video"

struct feedback {
  std::string type;       // "nack", "ccm", "goog-remb", ...
  std::string parameter;  // "pli", "fir" or empty
  bool operator==(const feedback&) const = default;
};

struct codecCapability {
  std::string mimeType;  // "video/H264", "audio/opus", "video/rtx"
  uint32_t clockRate = 0;
  uint16_t channels = 0;
  std::string sdpFmtpLine;  // "packetization-mode=1;profile-level-id=42e01f"
  std::vector<feedback> rtcpFeedback;
};

struct codecParameters {
  codecCapability capability;
  uint8_t payloadType = 0;
};

// The codecs a peer connection may negotiate, by kind, in registration order.
class mediaEngine {
 public:
  error registerCodec(const codecParameters& codec, mediaKind kind);
  const std::vector<codecParameters>& codecs(mediaKind kind) const;
  std::vector<codecParameters>& codecs(mediaKind kind);

 private:
  std::vector<codecParameters> audio_, video_;
};

// What a connection does with RTP and RTCP beside sending: here only the
// answering of negative acknowledgements from a retransmission buffer.
class interceptorRegistry {
 public:
  bool answersNack() const { return nack_; }
  void setAnswersNack(bool on) { nack_ = on; }

 private:
  bool nack_ = false;
};

// Video codecs get the feedback "nack" and "nack pli"; retransmission
// requests are answered from the last packets sent.
error configureNack(mediaEngine& engine, interceptorRegistry& registry);

enum class networkType { udp4, udp6, tcp4, tcp6 };

struct settingEngine {
  std::vector<networkType> networkTypes{networkType::udp4, networkType::udp6};
  bool includeLoopbackCandidate = false;
  std::function<bool(std::string_view address)> ipFilter;  // admits an interface address
  bool multicastDns = false;          // libnice never gathers mDNS candidates; true is refused
  uint16_t portMin = 0, portMax = 0;  // 0: any port
};

struct configuration {
  std::vector<std::string> iceServers;  // only none is supported
};

enum class peerConnectionState { unknown, new_, connecting, connected, disconnected, failed, closed };
std::string_view stateName(peerConnectionState state);

struct sessionDescription {
  enum class type { offer, answer } kind = type::offer;
  std::string sdp;
};

class peerConnection;
class rtpSender;
struct binding;

// A track of RTP packets that any number of peer connections send.
class localTrack {
 public:
  static std::shared_ptr<localTrack> create(const codecCapability& codec, std::string id,
                                            std::string streamId, error& err);
  ~localTrack();
  localTrack(const localTrack&) = delete;
  localTrack& operator=(const localTrack&) = delete;

  // Sends the packet on every connected peer connection that carries the
  // track, with that connection's SSRC and payload type; sequence number,
  // timestamp, marker, CSRCs, extensions, padding and payload as given. The
  // packet is sent once per connection; returns the first error, if any
  // (with many connections, half go out on a second thread, whose errors
  // are not returned).
  error writeRTP(const rtpPacket& packet);

  const codecCapability& codec() const { return codec_; }
  mediaKind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  const std::string& streamId() const { return streamId_; }

 private:
  friend class peerConnection;
  localTrack(codecCapability codec, mediaKind kind, std::string id, std::string streamId);
  void bind(const std::shared_ptr<binding>& b);
  void unbind(const binding* b);

  codecCapability codec_;
  mediaKind kind_;
  std::string id_, streamId_;
  struct bindings;
  std::unique_ptr<bindings> bindings_;
};

// The sending side of one track in one peer connection.
class rtpSender {
 public:
  struct encoding {
    uint32_t ssrc = 0;
    uint32_t rtxSSRC = 0;     // 0 without retransmission
    uint8_t payloadType = 0;  // negotiated; 0 before the answer
  };
  struct parameters {
    std::vector<encoding> encodings;
  };
  ~rtpSender();
  rtpSender(const rtpSender&) = delete;
  rtpSender& operator=(const rtpSender&) = delete;

  // No encodings once the answer left the sender out (the offer had no
  // section of its kind).
  parameters getParameters() const;
  std::shared_ptr<localTrack> track() const;

  // Waits for the next RTCP packets the remote peer sent about this sender
  // (its SSRC or its retransmission SSRC). Fails once the connection is closed.
  error readRTCP(std::vector<rtcpPacket>& packets);

 private:
  friend class peerConnection;
  explicit rtpSender(std::shared_ptr<binding> b);
  std::shared_ptr<binding> binding_;
};

class peerConnection : public std::enable_shared_from_this<peerConnection> {
 public:
  static std::shared_ptr<peerConnection> create(const mediaEngine& engine, const settingEngine& settings,
                                                const interceptorRegistry& registry,
                                                const configuration& config, error& err);
  ~peerConnection();
  peerConnection(const peerConnection&) = delete;
  peerConnection& operator=(const peerConnection&) = delete;

  // Adds the track as a send-only stream; its codec must be registered.
  std::shared_ptr<rtpSender> addTrack(const std::shared_ptr<localTrack>& track, error& err);
  error setRemoteDescription(const sessionDescription& offer);
  // Senders of a kind the offer has no section for are left out of the
  // answer; a section without a codec of its sender is an error.
  error createAnswer(sessionDescription& answer);
  // Ready once ICE gathering has finished; take it before setLocalDescription.
  std::shared_future<void> gatheringCompletePromise();
  error setLocalDescription(const sessionDescription& answer);
  // The local description with every candidate gathered so far.
  sessionDescription localDescription() const;

  // Called on the stack's own thread at every change of the connection state.
  void onConnectionStateChange(std::function<void(peerConnectionState)> handler);
  peerConnectionState connectionState() const;

  // Sends the packets as one compound RTCP packet on the connection. Fails
  // before the connection is up (no keys yet) and after close.
  error writeRTCP(const std::vector<rtcpPacket>& packets);

  // Ends the connection; senders' reads fail from then on. Idempotent.
  error close();

  // The receiving side, for a connection whose remote peer offers media.
  // Every RTP packet the remote peer sends, after SRTP, on the stack's thread;
  // with a handler set the packets go nowhere else.
  void onRTP(std::function<void(std::span<const uint8_t>)> handler);
  // Every RTCP compound the remote peer sends, parsed, on the stack's thread.
  void onRTCP(std::function<void(const std::vector<rtcpPacket>&)> handler);
  // Trickle ICE: each local candidate as it is gathered ("candidate:..."),
  // and the remote peer's candidates.
  void onICECandidate(std::function<void(unsigned mline, const std::string& candidate)> handler);
  error addICECandidate(unsigned mline, const std::string& candidate);

  // Test hook: called for every RTP packet before it is sent, retransmissions
  // included; returning false drops it.
  void setSendFilter(std::function<bool(const rtpHeader&)> filter);

  struct impl;

 private:
  peerConnection();
  std::shared_ptr<impl> shared_;
};

}  // namespace meetrelay::rtc
