// The facade against headless Chromium: sessions made as the WHEP endpoint
// makes them, fed by the forward source through a relay like the bridge's.
#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "bridge/forward_source/source.h"
#include "bridge/rtc/rtc.h"
#include "tests/bridge_rtc/capture.h"
#include "tests/bridge_rtc/netns.h"
#include "tests/bridge_rtc/player.h"

namespace {

using namespace meetrelay;
using rtctest::json;
using rtctest::number;
using std::chrono::seconds;

std::string gNoNetwork;  // why the tests cannot run, if they cannot

// The relay: every source packet without its header extensions to the track.
struct relayed {
  std::mutex mu;
  std::map<uint32_t, std::set<std::pair<uint16_t, uint32_t>>> sent;  // by source SSRC: (seq, ts)
  std::atomic<uint64_t> packets{0};
};

struct room {
  std::unique_ptr<forward::source> source;
  std::map<rtc::mediaKind, std::shared_ptr<rtc::localTrack>> tracks;
  relayed log;
  std::atomic<bool> sawExtensions{false};

  explicit room(forward::options o = {}) {
    rtc::error err;
    for (auto kind : {rtc::mediaKind::video, rtc::mediaKind::audio}) {
      if (kind == rtc::mediaKind::audio && !o.audio) continue;
      tracks[kind] = rtc::localTrack::create(forward::source::codec(kind), std::string(rtc::kindName(kind)),
                                             "review", err);
      EXPECT_FALSE(err) << err.message();
    }
    source = forward::source::start(
        o,
        [this](rtc::mediaKind kind, std::span<const uint8_t> bytes) {
          rtc::rtpPacket p;
          if (rtc::parseRTP(bytes, p)) return;
          if (p.header.extension) sawExtensions = true;
          p.header.extension = false;
          p.header.extensions.clear();
          {
            std::lock_guard<std::mutex> lock(log.mu);
            log.sent[p.header.ssrc].insert({p.header.sequenceNumber, p.header.timestamp});
          }
          ++log.packets;
          tracks.at(kind)->writeRTP(p);
        },
        nullptr, err);
    EXPECT_FALSE(err) << err.message();
  }
  ~room() {
    if (source) source->stop();
  }
};

bool loopbackOnly(std::string_view address) {
  return address.starts_with("127.");
}

// One WHEP session as the endpoint makes it.
struct session {
  std::shared_ptr<rtc::peerConnection> pc;
  std::map<rtc::mediaKind, std::shared_ptr<rtc::rtpSender>> senders;
  std::vector<std::thread> feedback;
  std::atomic<int> pli{0}, fir{0}, nack{0}, reports{0};
  std::atomic<int> states{0};
  std::atomic<bool> connected{false};

  ~session() {
    if (pc) pc->close();
    for (auto& t : feedback) t.join();
  }
};

rtc::error newSession(room& r, session& s) {
  rtc::mediaEngine engine;
  for (auto& [kind, track] : r.tracks) {
    if (kind == rtc::mediaKind::video) {
      if (rtc::error e = engine.registerCodec({{"video/rtx", 90000, 0, "apt=96", {}}, 97}, kind)) return e;
    }
    if (rtc::error e =
            engine.registerCodec({track->codec(), uint8_t(kind == rtc::mediaKind::video ? 96 : 111)}, kind)) {
      return e;
    }
  }
  rtc::interceptorRegistry registry;
  if (rtc::error e = rtc::configureNack(engine, registry)) return e;
  rtc::settingEngine settings;
  settings.networkTypes = {rtc::networkType::udp4};
  settings.includeLoopbackCandidate = true;
  settings.ipFilter = loopbackOnly;
  settings.multicastDns = false;
  rtc::error err;
  s.pc = rtc::peerConnection::create(engine, settings, registry, {}, err);
  if (err) return err;
  for (auto& [kind, track] : r.tracks) {
    s.senders[kind] = s.pc->addTrack(track, err);
    if (err) return err;
  }
  return {};
}

rtc::error answer(session& s, const std::string& offer, std::string& sdp) {
  if (rtc::error e = s.pc->setRemoteDescription({rtc::sessionDescription::type::offer, offer})) return e;
  rtc::sessionDescription a;
  if (rtc::error e = s.pc->createAnswer(a)) return e;
  auto gathered = s.pc->gatheringCompletePromise();
  if (rtc::error e = s.pc->setLocalDescription(a)) return e;
  gathered.wait();
  sdp = s.pc->localDescription().sdp;
  return {};
}

void startFeedback(session& s, forward::source* source) {
  s.pc->onConnectionStateChange([&s](rtc::peerConnectionState state) {
    ++s.states;
    if (state == rtc::peerConnectionState::connected) s.connected = true;
  });
  for (auto& [kind, sender] : s.senders) {
    s.feedback.emplace_back([&s, kind = kind, sender = sender, source] {
      std::vector<rtc::rtcpPacket> packets;
      while (!sender->readRTCP(packets)) {
        for (auto& p : packets) {
          if (std::holds_alternative<rtc::pictureLossIndication>(p)) ++s.pli;
          if (std::holds_alternative<rtc::fullIntraRequest>(p)) ++s.fir;
          if (std::holds_alternative<rtc::transportLayerNack>(p)) ++s.nack;
          if (std::holds_alternative<rtc::receiverReport>(p)) ++s.reports;
          if (kind == rtc::mediaKind::video && source &&
              (std::holds_alternative<rtc::pictureLossIndication>(p) ||
               std::holds_alternative<rtc::fullIntraRequest>(p))) {
            source->requestKeyFrame();
          }
        }
      }
    });
  }
}

std::vector<std::string> candidateLines(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("a=candidate:", 0) == 0) out.push_back(line);
  }
  return out;
}

class Chromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNoNetwork.empty()) GTEST_SKIP() << gNoNetwork;
  }
};

TEST_F(Chromium, DecodesTheForwardedPicture) {
  room r;
  std::vector<std::unique_ptr<session>> sessions;
  std::mutex mu;
  std::string answered;
  rtctest::player chromium([&](const std::string& offer, std::string& body) {
    auto s = std::make_unique<session>();
    if (rtc::error e = newSession(r, *s)) {
      body = e.message();
      return 500;
    }
    if (rtc::error e = answer(*s, offer, body)) {
      body = e.message();
      return 400;
    }
    startFeedback(*s, r.source.get());
    std::lock_guard<std::mutex> lock(mu);
    answered = body;
    sessions.push_back(std::move(s));
    return 201;
  });
  std::string why;
  ASSERT_TRUE(chromium.launch(1, why)) << why;
  json j = chromium.waitFor(0, [](const json& j) { return number(j, "video", "framesDecoded") >= 30; });
  ASSERT_FALSE(j.is_null()) << chromium.last(0).dump(1) << "\n" << answered;
  EXPECT_EQ(number(j, "video", "frameWidth"), 640);
  EXPECT_EQ(number(j, "video", "frameHeight"), 360);
  j = chromium.waitFor(0, [](const json& j) { return number(j, "audio", "packetsReceived") >= 50; });
  EXPECT_FALSE(j.is_null()) << chromium.last(0).dump(1);
  auto lines = candidateLines(answered);
  ASSERT_FALSE(lines.empty()) << answered;
  for (const auto& line : lines) {
    EXPECT_NE(line.find(" UDP "), std::string::npos) << line;
    EXPECT_NE(line.find(" 127.0.0.1 "), std::string::npos) << line;
  }
  EXPECT_TRUE(r.sawExtensions);
  if (getenv("RTC_DEBUG")) std::cerr << answered << chromium.last(0).dump(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (!rtctest::enterTestNetwork(gNoNetwork) && gNoNetwork.empty()) gNoNetwork = "no test network";
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
