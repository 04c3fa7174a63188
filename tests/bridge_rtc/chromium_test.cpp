// The facade against headless Chromium: sessions made as the WHEP endpoint
// makes them, fed by the forward source through a relay like the bridge's.
#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "bridge/forward_source/source.h"
#include "bridge/rtc/rtc.h"
#include "tests/bridge_rtc/capture.h"
#include "tests/bridge_rtc/harness.h"
#include "tests/bridge_rtc/netns.h"
#include "tests/bridge_rtc/player.h"

namespace {

using namespace meetrelay;
using rtctest::harness;
using rtctest::json;
using rtctest::ntpToUnixMs;
using rtctest::number;
using rtctest::session;
using std::chrono::seconds;

std::string gNoNetwork;  // why the tests cannot run, if they cannot

std::vector<std::string> candidateLines(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("a=candidate:", 0) == 0) out.push_back(line);
  }
  return out;
}

auto decoded(double frames) {
  return [frames](const json& j) { return number(j, "video", "framesDecoded") >= frames; };
}

class Chromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNoNetwork.empty()) GTEST_SKIP() << gNoNetwork;
    std::string why;
    ASSERT_TRUE(wire.start(why)) << why;
  }
  rtctest::capture wire;
};

// A session decodes at the source's size, hears the tone, and what crossed
// the wire is the source's packets: no header extension, sequence numbers
// and timestamps as sent, the negotiated payload type, no report of its own.
TEST_F(Chromium, DecodesWhatTheSourceSent) {
  harness h;
  ASSERT_EQ(h.error, "");
  std::string why;
  ASSERT_TRUE(h.chromium.launch(1, why)) << why;
  json j = h.chromium.waitFor(0, decoded(60));
  ASSERT_FALSE(j.is_null()) << h.chromium.last(0).dump(1);
  EXPECT_EQ(number(j, "video", "frameWidth"), 640);
  EXPECT_EQ(number(j, "video", "frameHeight"), 360);
  // The element paints a little after the decoder on a loaded machine.
  j = h.chromium.waitFor(0, [](const json& j) { return number(j, "rvfcFrames") > 0; });
  ASSERT_FALSE(j.is_null()) << "no frame painted: " << h.chromium.last(0).dump(1);
  EXPECT_EQ(number(j, "height"), 360);
  j = h.chromium.waitFor(0, [](const json& j) { return number(j, "audio", "packetsReceived") >= 50; });
  EXPECT_FALSE(j.is_null()) << h.chromium.last(0).dump(1);
  EXPECT_EQ(j["pair"]["remote"]["address"], "127.0.0.1");
  EXPECT_EQ(j["pair"]["remote"]["protocol"], "udp");

  session& s = h.at(0);
  auto lines = candidateLines(h.answers.at(0));
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_search(line, std::regex(R"( UDP \d+ 127\.0\.0\.1 \d+ typ host)"))) << line;
  }
  EXPECT_TRUE(h.sawExtensions) << "the source sends header extensions";

  auto out = wire.from(s.port);
  std::map<uint32_t, rtc::mediaKind> kindOf;
  std::map<uint32_t, uint8_t> typeOf;
  for (auto& [kind, sender] : s.senders) {
    auto e = sender->getParameters().encodings.at(0);
    kindOf[e.ssrc] = kind;
    typeOf[e.ssrc] = e.payloadType;
  }
  std::map<rtc::mediaKind, size_t> media;
  size_t ownReports = 0;
  std::lock_guard<std::mutex> lock(h.mu);
  for (const auto& p : out) {
    if (p.rtcp) {
      if (p.payloadType == 200) ++ownReports;
      continue;
    }
    if (!kindOf.count(p.ssrc)) continue;  // retransmissions
    rtc::mediaKind kind = kindOf[p.ssrc];
    const auto& sent = h.sent[h.source->ssrc(kind)];
    ++media[kind];
    EXPECT_FALSE(p.extension) << p.sequenceNumber;
    EXPECT_EQ(p.payloadType, typeOf[p.ssrc]);
    EXPECT_NE(std::find(sent.begin(), sent.end(), std::make_pair(p.sequenceNumber, p.timestamp)), sent.end())
        << "sequence number " << p.sequenceNumber << " with timestamp " << p.timestamp << " was never sent";
  }
  EXPECT_GE(media[rtc::mediaKind::video], 60u);
  EXPECT_GE(media[rtc::mediaKind::audio], 50u);
  EXPECT_EQ(ownReports, 0u) << "the session sends no sender report of its own";
}

// Two sessions on the same local tracks both get every packet written after
// both connected.
TEST_F(Chromium, TwoSessionsGetEveryPacket) {
  feed::options o;
  o.pattern = "snow";
  harness h(o);
  std::string why;
  ASSERT_TRUE(h.chromium.launch(2, why)) << why;
  for (int id : {0, 1})
    ASSERT_FALSE(h.chromium.waitFor(id, decoded(30)).is_null()) << h.chromium.last(id).dump(1);
  uint32_t source = h.source->ssrc(rtc::mediaKind::video);
  size_t from = h.sentCount(source);
  for (int id : {0, 1}) ASSERT_FALSE(h.chromium.waitFor(id, decoded(120)).is_null());
  size_t to = h.sentCount(source) - 20;  // the last ones may still be on their way
  std::vector<std::pair<uint16_t, uint32_t>> window;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    window.assign(h.sent[source].begin() + static_cast<long>(from),
                  h.sent[source].begin() + static_cast<long>(to));
  }
  ASSERT_GT(window.size(), 100u);
  for (size_t i = 0; i < 2; ++i) {
    session& s = h.at(i);
    std::set<std::pair<uint16_t, uint32_t>> got;
    for (const auto& p : wire.from(s.port)) {
      if (!p.rtcp && p.ssrc == s.ssrc(rtc::mediaKind::video)) got.insert({p.sequenceNumber, p.timestamp});
    }
    size_t missing = 0;
    for (const auto& w : window) missing += got.count(w) == 0;
    EXPECT_EQ(missing, 0u) << "session " << i << " of " << window.size();
  }
  EXPECT_NE(h.at(0).ssrc(rtc::mediaKind::video), h.at(1).ssrc(rtc::mediaKind::video));
}

// The room's reports, rewritten per session, are what the player shows as
// the remote sender: its NTP time and counts. A session that connects after
// the last report still gets it, at once.
TEST_F(Chromium, PlayerSeesTheSourcesSenderReports) {
  harness h;
  h.relayReports = true;
  // Wait for the source's first reports so that the replay on connecting is
  // what brings them.
  for (int i = 0; i < 100 && h.reports.size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string why;
  ASSERT_TRUE(h.chromium.launch(1, why)) << why;
  for (const char* kind : {"videoRemote", "audioRemote"}) {
    json j = h.chromium.waitFor(0, [kind](const json& j) { return number(j, kind, "reportsSent") >= 2; });
    ASSERT_FALSE(j.is_null()) << kind << "\n" << h.chromium.last(0).dump(1);
    double remoteTimestamp = number(j, kind, "remoteTimestamp");
    double packets = number(j, kind, "packetsSent"), bytes = number(j, kind, "bytesSent");
    std::lock_guard<std::mutex> lock(h.mu);
    bool found = false;
    for (const auto& sr : h.reports) {
      if (std::abs(ntpToUnixMs(sr.ntpTime) - remoteTimestamp) < 1.0 && sr.packetCount == packets &&
          sr.octetCount == bytes) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << kind << " shows " << remoteTimestamp << " " << packets << " " << bytes;
  }
}

// A picture-loss request of the player is read on the video sender and
// becomes one key-frame request to the source, which then sends one. Loss
// of every video packet for a moment makes the player ask.
TEST_F(Chromium, PictureLossBecomesAKeyFrameRequest) {
  feed::options o;
  o.keyFrameSeconds = 60;  // no key frame but the requested ones
  harness h(o);
  std::string why;
  ASSERT_TRUE(h.chromium.launch(1, why)) << why;
  ASSERT_FALSE(h.chromium.waitFor(0, decoded(30)).is_null()) << h.chromium.last(0).dump(1);
  session& s = h.at(0);
  uint64_t keyFrames = h.source->keyFrames();
  int before = s.pli + s.fir;
  // Half a second of nothing, then no retransmission either, so that the
  // player cannot repair the gap and has to ask for a new picture.
  auto video = s.senders.at(rtc::mediaKind::video)->getParameters().encodings.at(0);
  std::atomic<bool> gap{true};
  s.pc->setSendFilter([&](const rtc::rtpHeader& hdr) {
    return !(hdr.ssrc == video.rtxSSRC || (gap && hdr.ssrc == video.ssrc));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  gap = false;
  json j = h.chromium.waitFor(0, [&](const json& j) { return number(j, "video", "pliCount") > before; });
  ASSERT_FALSE(j.is_null()) << h.chromium.last(0)["video"].dump(1) << s.pli << " " << s.fir << " " << s.nack;
  s.pc->setSendFilter(nullptr);
  double frames = number(j, "video", "framesDecoded");
  ASSERT_FALSE(h.chromium.waitFor(0, decoded(frames + 30)).is_null()) << "decoding resumes";
  // Every request the player sent arrived, and each became one request
  // upstream (read once the three counts agree; requests may still come).
  j = h.chromium.waitFor(0, [&](const json& j) {
    double sent = number(j, "video", "pliCount") + number(j, "video", "firCount");
    return sent == s.pli + s.fir && h.source->keyFrameRequests() == static_cast<uint64_t>(sent);
  });
  EXPECT_FALSE(j.is_null()) << h.chromium.last(0)["video"].dump(1) << " read " << s.pli << " + " << s.fir
                            << ", asked upstream " << h.source->keyFrameRequests();
  EXPECT_GT(h.source->keyFrames(), keyFrames);
}

// With 5% of the video packets lost on the way, the player's NACKs are
// answered by retransmissions and it keeps decoding.
TEST_F(Chromium, RetransmissionsCoverLoss) {
  feed::options o;
  o.pattern = "snow";  // every frame full of detail: several packets per frame
  harness h(o);
  std::string why;
  ASSERT_TRUE(h.chromium.launch(1, why)) << why;
  ASSERT_FALSE(h.chromium.waitFor(0, decoded(30)).is_null()) << h.chromium.last(0).dump(1);
  session& s = h.at(0);
  auto video = s.senders.at(rtc::mediaKind::video)->getParameters().encodings.at(0);
  std::mt19937 random(8);
  std::atomic<int> dropped{0};
  s.pc->setSendFilter([&](const rtc::rtpHeader& hdr) {
    if (hdr.ssrc != video.ssrc || random() % 100 >= 5) return true;
    ++dropped;
    return false;
  });
  json start = h.chromium.last(0);
  json j = h.chromium.waitFor(0, decoded(number(start, "video", "framesDecoded") + 240));
  ASSERT_FALSE(j.is_null()) << h.chromium.last(0).dump(1);
  s.pc->setSendFilter(nullptr);
  EXPECT_GT(dropped, 20);
  EXPECT_GT(number(j, "video", "nackCount"), 0) << j.dump(1);
  EXPECT_GT(s.nack, 0);
  size_t retransmitted = 0;
  for (const auto& p : wire.from(s.port)) retransmitted += !p.rtcp && p.ssrc == video.rtxSSRC;
  EXPECT_GT(retransmitted, static_cast<size_t>(dropped) / 2);
  // Frames kept coming: 240 frames at 30 per second take about eight seconds.
  EXPECT_LT(number(j, "video", "freezeCount") - number(start, "video", "freezeCount"), 3) << j.dump(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (!rtctest::enterTestNetwork(gNoNetwork) && gNoNetwork.empty()) gNoNetwork = "no test network";
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
