#pragma once
// What the room client reads from and changes in the server's offers.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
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

// The room stops sending on an m-line by offering it "recvonly" (or
// "inactive") and later sends a new track on the same line again. webrtcbin
// refuses to change a negotiated line's direction other than to inactive, so
// it is shown such a line as "sendonly" and keeps answering it receive-only;
// `quiet` gets the lines' mids, whose direction `quietAnswer` then sets to
// "inactive" in the answer the room gets, as the offer asks.
std::string receivingOffer(std::string_view sdp, std::set<std::string>& quiet);
std::string quietAnswer(std::string_view sdp, const std::set<std::string>& quiet);

// The streams of the offer by SSRC: "a=ssrc:N msid:STREAM TRACK" lines, or an
// m-line's "a=msid:" for its first SSRC; retransmission SSRCs left out.
std::map<uint32_t, offeredStream> offeredStreams(std::string_view sdp);

}  // namespace meetrelay::livekit
