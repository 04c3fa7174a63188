#pragma once
// RTP and RTCP packets as the bridge reads and writes them (RFC 3550, RFC 4585,
// RFC 5104). Parsing never trusts a length field of the wire.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace meetrelay::rtc {

// An error value: empty when the operation succeeded.
class error {
 public:
  error() = default;
  explicit error(std::string message) : message_(std::move(message)) {}
  explicit operator bool() const { return !message_.empty(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

struct rtpExtension {
  uint8_t id = 0;
  std::vector<uint8_t> payload;
};

struct rtpHeader {
  bool padding = false;
  bool extension = false;
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;
  uint16_t extensionProfile = 0;  // 0xBEDE one-byte, 0x1000 two-byte, else raw
  std::vector<rtpExtension> extensions;
};

// One RTP packet. `payload` and the padding are views into the bytes it was
// parsed from: the packet is valid while those bytes are.
struct rtpPacket {
  rtpHeader header;
  std::span<const uint8_t> payload;
  uint8_t paddingSize = 0;  // bytes of padding after the payload, count byte included
};

error parseRTP(std::span<const uint8_t> bytes, rtpPacket& packet);

// Size of the header as serializeRTPHeader writes it.
size_t rtpHeaderSize(const rtpHeader& header);
// Writes the header with the given SSRC and payload type into `out`, which
// holds at least rtpHeaderSize bytes; returns the bytes written.
size_t serializeRTPHeader(const rtpHeader& header, uint32_t ssrc, uint8_t payloadType, uint8_t* out);
std::vector<uint8_t> serializeRTP(const rtpPacket& packet);

// RTCP (RFC 3550 6.4, RFC 4585 6.2.1 and 6.3.1, RFC 5104 4.3.1).
struct receptionReport {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  uint32_t totalLost = 0;  // 24 bits
  uint32_t lastSequenceNumber = 0;
  uint32_t jitter = 0;
  uint32_t lastSenderReport = 0;
  uint32_t delay = 0;
};

struct senderReport {
  uint32_t ssrc = 0;
  uint64_t ntpTime = 0;
  uint32_t rtpTime = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  std::vector<receptionReport> reports;
  std::vector<uint8_t> profileExtensions;
};

struct receiverReport {
  uint32_t ssrc = 0;
  std::vector<receptionReport> reports;
  std::vector<uint8_t> profileExtensions;
};

struct pictureLossIndication {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;
};

struct firEntry {
  uint32_t ssrc = 0;
  uint8_t sequenceNumber = 0;
};

struct fullIntraRequest {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;
  std::vector<firEntry> entries;
};

struct nackPair {
  uint16_t packetID = 0;
  uint16_t lostPackets = 0;  // bitmask of the 16 packets after packetID
};

struct transportLayerNack {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;
  std::vector<nackPair> nacks;
};

// Any other packet, kept as it came.
struct rawPacket {
  uint8_t type = 0;
  uint8_t count = 0;           // the five bits after version and padding (count or format)
  std::vector<uint8_t> bytes;  // the whole packet, header included
};

using rtcpPacket = std::variant<senderReport, receiverReport, pictureLossIndication, fullIntraRequest,
                                transportLayerNack, rawPacket>;

// Splits a compound packet; the first malformed packet ends it with an error.
error parseRTCP(std::span<const uint8_t> bytes, std::vector<rtcpPacket>& packets);
std::vector<uint8_t> serializeRTCP(const std::vector<rtcpPacket>& packets);

// The SSRCs a packet is about (media of feedback, sources of report blocks).
std::vector<uint32_t> destinationSSRC(const rtcpPacket& packet);

}  // namespace meetrelay::rtc
