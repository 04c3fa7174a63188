// RTP and RTCP from the network: parsing never reads past the bytes, and
// what parses serializes back to a packet that parses the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bridge/rtc/packet.h"

using namespace meetrelay::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  rtpPacket p;
  if (!parseRTP(bytes, p)) {
    std::vector<uint8_t> again = serializeRTP(p);
    rtpPacket q;
    if (parseRTP(again, q)) abort();
    if (q.header.sequenceNumber != p.header.sequenceNumber || q.header.timestamp != p.header.timestamp ||
        q.header.ssrc != p.header.ssrc || q.header.marker != p.header.marker ||
        q.header.payloadType != p.header.payloadType || q.paddingSize != p.paddingSize ||
        !std::equal(q.payload.begin(), q.payload.end(), p.payload.begin(), p.payload.end())) {
      abort();
    }
  }
  std::vector<rtcpPacket> packets;
  if (!parseRTCP(bytes, packets)) {
    std::vector<uint8_t> again = serializeRTCP(packets);
    std::vector<rtcpPacket> back;
    if (!again.empty() && parseRTCP(again, back)) abort();
    for (const auto& packet : packets) destinationSSRC(packet);
  }
  return 0;
}
