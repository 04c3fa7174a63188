// Peer connections answering a recorded Chromium offer (its candidates
// removed, so no packet leaves): what the answer carries and what is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "bridge/rtc/rtc.h"

namespace meetrelay::rtc {
namespace {

// Reads the whole offer file named by RTC_TEST_OFFER into one string; getline later splits on '\n'
// only, so any '\r' stays on the lines.
std::string chromiumOffer() {
  std::ifstream in(RTC_TEST_OFFER);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The same capability builds the video track and the registered codec; addTrack requires a track's
// codec to be registered, so the two fmtp lines must stay identical.
codecCapability h264() {
  return {
      "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
}
codecCapability opus() {
  return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};
}

// Holds the connection, both senders and both tracks by shared pointer, so all of them live as
// long as the test's connection value.
struct connection {
  std::shared_ptr<peerConnection> pc;
  std::shared_ptr<rtpSender> video, audio;
  std::shared_ptr<localTrack> videoTrack, audioTrack;
};

// RTX is registered before H.264, so it comes first in the engine's video list; configureNack runs
// after registration because it adds feedback to codecs already registered. The settings allow
// only IPv4 UDP on 127.x addresses with loopback allowed, so every gathered candidate is
// 127.0.0.1.
error open(connection& c) {
  mediaEngine engine;
  if (error e = engine.registerCodec({{"video/rtx", 90000, 0, "apt=96", {}}, 97}, mediaKind::video)) return e;
  if (error e = engine.registerCodec({h264(), 96}, mediaKind::video)) return e;
  if (error e = engine.registerCodec({opus(), 111}, mediaKind::audio)) return e;
  interceptorRegistry registry;
  if (error e = configureNack(engine, registry)) return e;
  settingEngine settings;
  settings.networkTypes = {networkType::udp4};
  settings.includeLoopbackCandidate = true;
  settings.ipFilter = [](std::string_view a) { return a.starts_with("127."); };
  error err;
  c.videoTrack = localTrack::create(h264(), "video", "review", err);
  if (err) return err;
  c.audioTrack = localTrack::create(opus(), "audio", "review", err);
  if (err) return err;
  c.pc = peerConnection::create(engine, settings, registry, {}, err);
  if (err) return err;
  c.video = c.pc->addTrack(c.videoTrack, err);
  if (err) return err;
  c.audio = c.pc->addTrack(c.audioTrack, err);
  return err;
}

// The gathering future is taken before setLocalDescription, as the header asks; waiting on it
// before reading localDescription makes the returned SDP carry every candidate.
error answer(connection& c, const std::string& offer, std::string& sdp) {
  if (error e = c.pc->setRemoteDescription({sessionDescription::type::offer, offer})) return e;
  sessionDescription a;
  if (error e = c.pc->createAnswer(a)) return e;
  auto gathered = c.pc->gatheringCompletePromise();
  if (error e = c.pc->setLocalDescription(a)) return e;
  gathered.wait();
  sdp = c.pc->localDescription().sdp;
  return {};
}

// The lines of one m-section, by media name.
std::vector<std::string> section(const std::string& sdp, const std::string& media) {
  // Collects the lines from an "m=<media> " line up to the next m= line; session lines before the
  // first m= are never included. Example: "video" matches "m=video 9 ..." but not "m=videos ...".
  // Stripping '\r' lets has() compare whole lines exactly.
  std::vector<std::string> out;
  std::istringstream in(sdp);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) inside = line.rfind("m=" + media + " ", 0) == 0;
    if (inside) out.push_back(line);
  }
  return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(PeerConnection, AnswersWithTheSendersStreamsOnLoopbackOnly) {
  connection c;
  ASSERT_FALSE(open(c));
  std::string sdp;
  ASSERT_FALSE(answer(c, chromiumOffer(), sdp));
  auto video = section(sdp, "video"), audio = section(sdp, "audio");
  ASSERT_FALSE(video.empty()) << sdp;
  ASSERT_FALSE(audio.empty()) << sdp;

  auto v = c.video->getParameters().encodings.at(0);
  auto a = c.audio->getParameters().encodings.at(0);
  // The offer's own numbers: H.264 at the type the offer gave it, its
  // retransmission type beside it, Opus at 111.
  std::smatch m;
  // The first two payload types on the m-line are H.264 and its retransmission type, taken from
  // the offer rather than the engine's 96 and 97.
  ASSERT_TRUE(std::regex_match(video[0], m, std::regex(R"(m=video 9 UDP/TLS/RTP/SAVPF (\d+) (\d+))")))
      << video[0];
  EXPECT_EQ(std::stoi(m[1]), v.payloadType);
  EXPECT_TRUE(has(video, "a=rtpmap:" + std::to_string(v.payloadType) + " H264/90000")) << sdp;
  // The RTX fmtp line must point, through apt, at the type negotiated for H.264.
  EXPECT_TRUE(has(video, "a=fmtp:" + m[2].str() + " apt=" + std::to_string(v.payloadType))) << sdp;
  EXPECT_TRUE(has(video, "a=rtcp-fb:" + std::to_string(v.payloadType) + " nack")) << sdp;
  EXPECT_TRUE(has(video, "a=rtcp-fb:" + std::to_string(v.payloadType) + " nack pli")) << sdp;
  // FID pairs the media SSRC with the retransmission SSRC, which is nonzero when RTX is
  // negotiated.
  EXPECT_TRUE(has(video, "a=ssrc-group:FID " + std::to_string(v.ssrc) + " " + std::to_string(v.rtxSSRC)))
      << sdp;
  EXPECT_NE(v.rtxSSRC, 0u);
  EXPECT_EQ(a.payloadType, 111);
  EXPECT_TRUE(std::any_of(audio.begin(), audio.end(), [&](const std::string& l) {
    return l.rfind("a=ssrc:" + std::to_string(a.ssrc) + " ", 0) == 0;
  })) << sdp;
  EXPECT_TRUE(has(video, "a=sendonly"));
  EXPECT_TRUE(has(audio, "a=sendonly"));
  int candidates = 0;
  for (const auto& l : video) {
    EXPECT_EQ(l.rfind("a=extmap", 0), std::string::npos) << "no header extension is negotiated: " << l;
    if (l.rfind("a=candidate:", 0) == 0) {
      ++candidates;
      EXPECT_TRUE(std::regex_search(l, std::regex(R"( UDP \d+ 127\.0\.0\.1 \d+ typ host)"))) << l;
    }
  }
  EXPECT_GT(candidates, 0) << sdp;

  // Nothing is connected: RTCP cannot go out yet, and closing ends the reads.
  EXPECT_TRUE(c.pc->writeRTCP({pictureLossIndication{1, 2}}));
  // The reader blocks in readRTCP until close makes it fail; if close did not wake it, join would
  // hang.
  std::thread reader([&] {
    std::vector<rtcpPacket> packets;
    EXPECT_TRUE(c.video->readRTCP(packets));
  });
  EXPECT_FALSE(c.pc->close());
  reader.join();
  // A second close returns no error.
  EXPECT_FALSE(c.pc->close());
  EXPECT_EQ(c.pc->connectionState(), peerConnectionState::closed);
  // A closed connection refuses any further description.
  EXPECT_TRUE(c.pc->setRemoteDescription({sessionDescription::type::offer, chromiumOffer()}));
}

TEST(PeerConnection, RefusesOffersThatDoNotApply) {
  std::string offer = chromiumOffer();
  // Chromium's offer with H.264 taken out of the video section.
  std::string vp8Only;
  {
    // Drops each line containing "H264", so the video section has no H.264 rtpmap left;
    // createAnswer then fails, since that section lacks the video sender's codec.
    std::istringstream in(offer);
    for (std::string line; std::getline(in, line);) {
      if (line.find("H264") != std::string::npos) continue;
      vp8Only += line + "\n";
    }
  }
  struct row {
    const char* what;
    std::string sdp;
  };
  const std::vector<row> rows = {
      {"not SDP", "hello"},
      {"no media", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"},
      {"no H.264", vp8Only},
  };
  // Each row gets a fresh connection, and the connection is closed whether or not the answer
  // failed.
  for (const auto& r : rows) {
    connection c;
    ASSERT_FALSE(open(c));
    std::string sdp;
    EXPECT_TRUE(answer(c, r.sdp, sdp)) << r.what << "\n" << sdp;
    c.pc->close();
  }
}

// A player that wants the picture only: the answer carries the picture,
// and the sound's sender stays out of the session.
TEST(PeerConnection, AnswersAnOfferWithoutSoundWithThePictureAlone) {
  std::string offer = chromiumOffer();
  auto audioAt = offer.find("m=audio ");
  ASSERT_NE(audioAt, std::string::npos);
  // Keeps only the text before the first "m=audio "; the later check that a video section exists
  // depends on video coming first.
  std::string videoOnly = offer.substr(0, audioAt);
  // The bundle group names the audio section too.
  videoOnly = std::regex_replace(videoOnly, std::regex(R"(a=group:BUNDLE ([^ \r\n]+) [^\r\n]*)"),
                                 "a=group:BUNDLE $1");
  connection c;
  ASSERT_FALSE(open(c));
  std::string sdp;
  ASSERT_FALSE(answer(c, videoOnly, sdp)) << sdp;
  EXPECT_FALSE(section(sdp, "video").empty()) << sdp;
  EXPECT_TRUE(section(sdp, "audio").empty()) << sdp;
  auto v = c.video->getParameters().encodings;
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].payloadType, 0);
  // The sender left out of the answer has no encodings, and its reads fail at once, without close.
  EXPECT_TRUE(c.audio->getParameters().encodings.empty());
  std::vector<rtcpPacket> packets;
  EXPECT_TRUE(c.audio->readRTCP(packets)) << "the sound's sender is closed";
  c.pc->close();
}

TEST(MediaEngine, RegistrationAndNack) {
  mediaEngine engine;
  // 96 is taken by H.264, 0 is a static type, and Opus is an audio codec, so those three
  // registrations fail; RTX at 97 is accepted.
  EXPECT_FALSE(engine.registerCodec({h264(), 96}, mediaKind::video));
  EXPECT_TRUE(engine.registerCodec({opus(), 96}, mediaKind::audio)) << "type taken";
  EXPECT_TRUE(engine.registerCodec({opus(), 0}, mediaKind::audio)) << "static type";
  EXPECT_TRUE(engine.registerCodec({opus(), 111}, mediaKind::video)) << "wrong kind";
  EXPECT_FALSE(engine.registerCodec({{"video/rtx", 90000, 0, "apt=96", {}}, 97}, mediaKind::video));
  interceptorRegistry registry;
  EXPECT_FALSE(configureNack(engine, registry));
  EXPECT_TRUE(registry.answersNack());
  const auto& video = engine.codecs(mediaKind::video);
  // Feedback goes to H.264 alone, "nack" before "nack pli"; RTX at index 1 gets none.
  EXPECT_EQ(video[0].capability.rtcpFeedback, (std::vector<feedback>{{"nack", ""}, {"nack", "pli"}}));
  EXPECT_TRUE(video[1].capability.rtcpFeedback.empty());
  error err;
  // A MIME type that is neither audio nor video yields a null track and sets err.
  EXPECT_FALSE(localTrack::create({"text/plain", 1000, 0, "", {}}, "x", "y", err));
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace meetrelay::rtc
