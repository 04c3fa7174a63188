#pragma once
// What the room client reads from and changes in the server's offers.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "bridge/rtc/rtc.h"

namespace meetrelay::livekit {

// One media stream the offer announces.
struct offeredStream {
  std::string trackId;  // the track SID (LiveKit names tracks by their SID)
  rtc::mediaKind kind = rtc::mediaKind::audio;
  std::map<uint8_t, rtc::codecCapability> codecs;  // by payload type, of its m-line
};

// The offer without redundancy, retransmission and FEC formats, and for a
// track whose MIME type `mimeOf` knows (by track id) without the formats of
// other codecs, packetization mode 1 first: the answer takes the first
// format, so it asks the room for the plain codec the players can take.
std::string plainOffer(std::string_view sdp,
                       const std::function<std::string(const std::string& trackId)>& mimeOf = nullptr);

// The streams of the offer by SSRC: "a=ssrc:N msid:STREAM TRACK" lines, or an
// m-line's "a=msid:" for its first SSRC; retransmission SSRCs left out.
std::map<uint32_t, offeredStream> offeredStreams(std::string_view sdp);

}  // namespace meetrelay::livekit
