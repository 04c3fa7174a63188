// Codec choice, the wanted set and the reason mapping, on the room client's
// own participant and publication records; the server's offer as LiveKit
// wrote it.
#include "bridge/subscribe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "bridge/livekit/sdp.h"
#include "bridge/room.h"

namespace meetrelay {
namespace {

using livekit::participant;
using livekit::publication;

// A publication with no client behind it (an empty weak_ptr), holding only its SID, kind and MIME
// type.
std::shared_ptr<publication> pub(const std::string& sid, const std::string& kind, const std::string& mime) {
  return std::make_shared<publication>(std::weak_ptr<livekit::client>(), sid, kind, mime);
}

// A participant whose SID is "PA_" plus the identity, with the identity also passed as its name
// argument, holding the given publications.
std::shared_ptr<participant> person(const std::string& identity,
                                    std::vector<std::shared_ptr<publication>> list) {
  auto p =
      std::make_shared<participant>(std::weak_ptr<livekit::client>(), "PA_" + identity, identity, identity);
  p->setPublications(std::move(list));
  return p;
}

TEST(Subscribe, CodecOf) {
  // codecOf accepts H.264 and H.265 MIME types in any case and returns the lowercase codec. It
  // returns "" for any other type, including longer names that share the prefix.
  EXPECT_EQ(codecOf("video/H264"), "h264");
  EXPECT_EQ(codecOf("video/h264"), "h264");
  EXPECT_EQ(codecOf("VIDEO/H265"), "h265");
  EXPECT_EQ(codecOf("video/VP8"), "");
  EXPECT_EQ(codecOf("video/H2645"), "");
  EXPECT_EQ(codecOf(""), "");
}

TEST(Subscribe, ChosenAndWanted) {
  struct row {
    const char* what;
    std::vector<std::shared_ptr<publication>> pubs;
    std::string video, audio;  // SID chosen, "" for none
    bool videoWanted;
  };
  // For each kind, chosen prefers a publication whose codec codecOf knows, then the smallest SID.
  // wanted is true only for chosen publications of the participant with the matching identity, and
  // for video only when its codec is known. So a video with an empty MIME type is chosen but not
  // wanted.
  std::vector<row> rows = {
      {"VP8 and H.264: the H.264 one",
       {pub("TR_a", "video", "video/VP8"), pub("TR_b", "video", "video/H264")},
       "TR_b",
       "",
       true},
      {"two H.264: the smaller SID",
       {pub("TR_d", "video", "video/H264"), pub("TR_c", "video", "video/h264"),
        pub("TR_e", "audio", "audio/opus")},
       "TR_c",
       "TR_e",
       true},
      {"VP8 only: chosen but not wanted",
       {pub("TR_g", "video", "video/VP8"), pub("TR_f", "audio", "audio/red")},
       "TR_g",
       "TR_f",
       false},
      {"two VP8: the smaller SID, not wanted",
       {pub("TR_i", "video", "video/VP8"), pub("TR_h", "video", "video/VP9")},
       "TR_h",
       "",
       false},
      {"sound only",
       {pub("TR_j", "audio", "audio/opus"), pub("TR_k", "audio", "audio/opus")},
       "",
       "TR_j",
       false},
      {"codec not yet known", {pub("TR_l", "video", "")}, "TR_l", "", false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    for (int order = 0; order < 2; ++order) {
      // Rebuilt on each pass so that the second pass sees the reversed list.
      auto p = person("cam", r.pubs);
      auto c = chosen(*p, "video");
      EXPECT_EQ(c ? c->sid() : "", r.video);
      auto a = chosen(*p, "audio");
      EXPECT_EQ(a ? a->sid() : "", r.audio);
      for (auto& x : r.pubs) {
        // A publication is expected wanted when it is one of the two chosen, and it is either
        // audio or a video row marked wanted.
        bool isChosen = (c && x == c) || (a && x == a);
        bool expected = isChosen && (x->kind() == "audio" || r.videoWanted);
        EXPECT_EQ(wanted("cam", *p, *x), expected) << x->sid();
        // Another identity, or an empty one, never wants any publication.
        EXPECT_FALSE(wanted("other", *p, *x)) << x->sid();
        EXPECT_FALSE(wanted("", *p, *x)) << x->sid();
      }
      // r is a reference into a non-const vector, so this reverses the row's own list before the
      // second pass.
      std::reverse(r.pubs.begin(), r.pubs.end());  // the result does not depend on the listing order
    }
  }
}

TEST(Room, ReasonText) {
  using livekit::reason;
  // A participantRemoved reason gives "removed" and roomClosed gives "ended". roomDeleted gives
  // "ended" with true and roomDeleted as the last argument, but "lost" with false and unknown. The
  // remaining reasons shown all give "lost".
  EXPECT_EQ(reasonText(reason::participantRemoved, true, reason::unknown), "removed");
  EXPECT_EQ(reasonText(reason::roomClosed, false, reason::unknown), "ended");
  EXPECT_EQ(reasonText(reason::roomDeleted, true, reason::roomDeleted), "ended");
  EXPECT_EQ(reasonText(reason::roomDeleted, false, reason::unknown), "lost");
  EXPECT_EQ(reasonText(reason::signalClose, true, reason::signalClose), "lost");
  EXPECT_EQ(reasonText(reason::serverShutdown, true, reason::serverShutdown), "lost");
  EXPECT_EQ(reasonText(reason::duplicateIdentity, true, reason::duplicateIdentity), "lost");
}

// Reads the whole file; a path that cannot be opened gives "", which the caller asserts against.
std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The streams of a LiveKit offer by SSRC, retransmission left out; the plain
// offer keeps only the track's codec, packetization mode 1 first, and no
// redundancy, retransmission or FEC.
TEST(LiveKitOffer, StreamsAndPlainOffer) {
  std::string offer = readFile(LIVEKIT_TEST_OFFER);
  ASSERT_FALSE(offer.empty());
  // Keyed by SSRC; the retransmission SSRC is left out, so only the audio and video streams
  // remain.
  auto streams = livekit::offeredStreams(offer);
  ASSERT_EQ(streams.size(), 2u);
  ASSERT_TRUE(streams.count(90176520));
  ASSERT_TRUE(streams.count(3667837962u));
  EXPECT_FALSE(streams.count(3846592498u));  // its retransmission stream
  const auto& audio = streams.at(90176520);
  EXPECT_EQ(audio.trackId, "TR_AMd3CpEx3GhajV");
  EXPECT_EQ(audio.kind, rtc::mediaKind::audio);
  EXPECT_EQ(audio.codecs.at(111).mimeType, "audio/opus");
  EXPECT_EQ(audio.codecs.at(111).clockRate, 48000u);
  EXPECT_EQ(audio.codecs.at(111).channels, 2u);
  EXPECT_EQ(audio.codecs.at(111).sdpFmtpLine, "minptime=10;useinbandfec=1");
  const auto& video = streams.at(3667837962u);
  EXPECT_EQ(video.trackId, "TR_VCSxUXhwUGFPP6");
  EXPECT_EQ(video.kind, rtc::mediaKind::video);
  const auto& h264 = video.codecs.at(108);
  EXPECT_EQ(h264.mimeType, "video/H264");
  EXPECT_EQ(h264.sdpFmtpLine, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(h264.rtcpFeedback.size(), 4u);

  // The callback gives each track's MIME type, with "" meaning unknown; only the video track is
  // known here, so the audio line keeps its other formats.
  std::string plain = livekit::plainOffer(
      offer, [](const std::string& track) { return track == "TR_VCSxUXhwUGFPP6" ? "video/H264" : ""; });
  EXPECT_NE(plain.find("m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8\r\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("m=video 9 UDP/TLS/RTP/SAVPF 108 102 125 104\r\n"), std::string::npos) << plain;
  for (const char* gone :
       {"red/48000", "rtx/90000", "VP8/90000", "a=ssrc:3846592498", "ssrc-group", "a=fmtp:63"}) {
    EXPECT_EQ(plain.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(plain.find("a=ssrc:3667837962 msid:"), std::string::npos);
  EXPECT_NE(plain.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  // Without a known MIME type every codec but the dropped formats stays.
  std::string any = livekit::plainOffer(offer);
  EXPECT_NE(any.find("VP8/90000"), std::string::npos);
  EXPECT_EQ(any.find("rtx/90000"), std::string::npos);
}

// A line the room no longer sends on is shown to webrtcbin as sending, so
// its direction never changes there; the room's answer says "inactive".
TEST(LiveKitOffer, QuietLinesKeepTheirDirection) {
  // Four media sections with mids 0 to 3, in the directions sendrecv, recvonly, sendrecv and
  // inactive.
  const std::string offer =
      "v=0\r\ns=-\r\na=group:BUNDLE 0 1 2 3\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\na=sendrecv\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 108\r\na=mid:1\r\na=recvonly\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\na=sendrecv\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:3\r\na=inactive\r\n";
  std::set<std::string> quiet;
  // receivingOffer records the mids of the recvonly and inactive sections in quiet. It shows the
  // recvonly one as sendonly, leaves the sendrecv sections as they are, and removes every recvonly
  // and inactive attribute.
  std::string shown = livekit::receivingOffer(offer, quiet);
  EXPECT_EQ(quiet, (std::set<std::string>{"1", "3"}));
  EXPECT_EQ(shown.find("a=recvonly"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("a=inactive"), std::string::npos) << shown;
  EXPECT_NE(shown.find("a=mid:1\r\na=sendonly\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("a=mid:2\r\na=sendrecv\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("a=mid:0\r\na=sendrecv\r\n"), std::string::npos) << shown;

  const std::string answer =
      "v=0\r\ns=-\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 108\r\na=mid:1\r\na=recvonly\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\na=recvonly\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:3\r\na=recvonly\r\n";
  // Only sections whose mid is in quiet have recvonly turned into inactive; mid 2 keeps recvonly
  // and mid 0, with no direction, is untouched.
  EXPECT_EQ(livekit::quietAnswer(answer, quiet),
            "v=0\r\ns=-\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 108\r\na=mid:1\r\na=inactive\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\na=recvonly\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:3\r\na=inactive\r\n");
  // With no quiet mids the answer comes back unchanged.
  EXPECT_EQ(livekit::quietAnswer(answer, {}), answer);
}

}  // namespace
}  // namespace meetrelay
