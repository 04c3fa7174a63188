// meetrelay's WHEP endpoint on its own HTTP server, with forwards fed by the
// forward source in the room's place and headless Chromium as the player.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "bridge/room.h"
#include "bridge/server.h"
#include "bridge/whep.h"
#include "tests/bridge_rtc/capture.h"
#include "tests/bridge_rtc/harness.h"
#include "tests/bridge_rtc/netns.h"
#include "tests/bridge_rtc/player.h"
#include "tests/bridge_rtc/standin.h"

namespace {

using namespace meetrelay;
using rtctest::json;
using rtctest::number;

std::string gNoNetwork;

struct reply {
  int status = 0;
  std::string body, location, contentType, retryAfter;
};

auto decoded(double frames) {
  return [frames](const json& j) { return number(j, "video", "framesDecoded") >= frames; };
}

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNoNetwork.empty()) GTEST_SKIP() << gNoNetwork;
    std::string why;
    int port = 0;
    int listener = openListener(port, why);
    port_ = port;
    ASSERT_GE(listener, 0) << why;
    whepHandler(server_, path, b);
    serving_ = std::thread([this, listener] { server_.serve(listener); });
  }
  void TearDown() override {
    chromium.quit();
    pick(b, "");  // closes every session and drops the forwards
    room.reset();
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }

  reply post(const std::string& sdp) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60);
    reply r;
    auto res = c.Post(path, sdp, "application/sdp");
    if (!res) return r;
    r.status = res->status;
    r.body = res->body;
    r.location = res->get_header_value("Location");
    r.contentType = res->get_header_value("Content-Type");
    r.retryAfter = res->get_header_value("Retry-After");
    return r;
  }
  int remove(const std::string& location) {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Delete(location);
    return res ? res->status : 0;
  }
  size_t sessions() {
    std::lock_guard<std::mutex> lock(b.mu);
    return b.sessions.size();
  }
  // The Location the endpoint gave the player whose answer this is.
  std::string locationOf(const json& report) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& r : replies) {
      if (r.body == report.value("answer", "")) return r.location;
    }
    return "";
  }
  void startRoom(feed::options o = {}) {
    room = std::make_unique<rtctest::standIn>(b, o);
    ASSERT_EQ(room->error, "");
  }

  // Process-long like meetrelay's own: session and relay tasks refer to it
  // until they notice their end.
  bridge& b = *new bridge();
  const std::string path = "/whep/ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::unique_ptr<rtctest::standIn> room;
  std::mutex mu_;
  std::vector<reply> replies;
  rtctest::player chromium{[this](const std::string& offer, std::string& body) {
    reply r = post(offer);
    body = r.status == 201 ? r.body : r.body.substr(0, r.body.size() - (r.body.empty() ? 0 : 1));
    std::lock_guard<std::mutex> lock(mu_);
    replies.push_back(r);
    return r.status;
  }};

 private:
  std::atomic<int> port_{0};  // read by the player's server threads
  whepServer server_;
  std::thread serving_;
};

// An accepted offer: 201, the session's Location, the complete answer with
// loopback UDP candidates only, and Chromium decodes the source's picture
// and hears its sound.
TEST_F(Endpoint, AcceptedOfferPlays) {
  rtctest::capture wire;
  std::string why;
  ASSERT_TRUE(wire.start(why)) << why;
  startRoom();
  room->subscribe(rtc::mediaKind::video);
  room->subscribe(rtc::mediaKind::audio);
  ASSERT_TRUE(chromium.launch(1, why)) << why;
  json j = chromium.waitFor(0, decoded(60));
  ASSERT_FALSE(j.is_null()) << chromium.last(0).dump(1);
  EXPECT_EQ(number(j, "video", "frameWidth"), 640);
  EXPECT_EQ(number(j, "video", "frameHeight"), 360);
  RecordProperty("setupMs", std::to_string(number(j, "setupMs")));
  RecordProperty("firstFrameMs", std::to_string(number(j, "firstFrameMs")));
  j = chromium.waitFor(0, [](const json& j) { return number(j, "audio", "packetsReceived") >= 50; });
  EXPECT_FALSE(j.is_null()) << chromium.last(0).dump(1);

  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(replies.size(), 1u);
  const reply& r = replies[0];
  EXPECT_EQ(r.status, 201);
  EXPECT_TRUE(std::regex_match(r.location, std::regex(path + "/[A-Z2-7]{26}"))) << r.location;
  EXPECT_EQ(r.contentType, "application/sdp");
  std::istringstream in(r.body);
  int candidates = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("a=candidate:", 0) != 0) continue;
    ++candidates;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"( UDP \d+ 127\.0\.0\.1 \d+ typ host)"))) << line;
  }
  EXPECT_GT(candidates, 0);
  EXPECT_EQ(sessions(), 1u);

  // What left for the player: the room's packets without their header
  // extensions, sequence numbers and timestamps unchanged, in the session's
  // own SSRC and negotiated payload type.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.body, m, std::regex(R"( UDP \d+ 127\.0\.0\.1 (\d+) typ host)")));
  std::shared_ptr<session> s;
  {
    std::lock_guard<std::mutex> bl(b.mu);
    s = b.sessions.begin()->second;
  }
  std::map<uint32_t, rtc::mediaKind> kindOf;
  std::map<uint32_t, uint8_t> typeOf;
  for (auto& [kind, sender] : s->senders) {
    auto e = sender->getParameters().encodings.at(0);
    kindOf[e.ssrc] = kind == "video" ? rtc::mediaKind::video : rtc::mediaKind::audio;
    typeOf[e.ssrc] = e.payloadType;
  }
  std::map<rtc::mediaKind, size_t> media;
  std::lock_guard<std::mutex> rl(room->mu);
  EXPECT_TRUE(room->sawExtensions) << "the source sends header extensions";
  for (const auto& p : wire.from(static_cast<uint16_t>(std::stoi(m[1])))) {
    if (p.rtcp || !kindOf.count(p.ssrc)) continue;  // retransmissions have their own SSRC
    rtc::mediaKind kind = kindOf[p.ssrc];
    ++media[kind];
    EXPECT_FALSE(p.extension) << p.sequenceNumber;
    EXPECT_EQ(p.payloadType, typeOf[p.ssrc]);
    EXPECT_EQ(room->sent[room->source->ssrc(kind)].count({p.sequenceNumber, p.timestamp}), 1u)
        << "sequence number " << p.sequenceNumber << " with timestamp " << p.timestamp << " was never sent";
  }
  EXPECT_GE(media[rtc::mediaKind::video], 60u);
  EXPECT_GE(media[rtc::mediaKind::audio], 50u);
}

// DELETE ends one session while the other plays on; a new selection ends
// all of them, and DELETE of an ended session still answers 200.
TEST_F(Endpoint, SessionsEndOneByOneOrAllAtOnce) {
  startRoom();
  room->subscribe(rtc::mediaKind::video);
  std::string why;
  ASSERT_TRUE(chromium.launch(2, why)) << why;
  for (int id : {0, 1})
    ASSERT_FALSE(chromium.waitFor(id, decoded(30)).is_null()) << chromium.last(id).dump(1);
  ASSERT_EQ(sessions(), 2u);
  std::string gone = locationOf(chromium.last(0)), kept = locationOf(chromium.last(1));
  ASSERT_NE(gone, "");
  ASSERT_NE(kept, "");
  ASSERT_NE(gone, kept);

  EXPECT_EQ(remove(gone), 200);
  EXPECT_EQ(sessions(), 1u);
  double stopped = number(chromium.last(0), "video", "framesDecoded");
  double going = number(chromium.last(1), "video", "framesDecoded");
  ASSERT_FALSE(chromium.waitFor(1, decoded(going + 60)).is_null()) << chromium.last(1).dump(1);
  // Frames already on their way when the session closed may still decode.
  EXPECT_LE(number(chromium.last(0), "video", "framesDecoded"), stopped + 5);

  pick(b, "someone else");
  EXPECT_EQ(sessions(), 0u);
  going = number(chromium.last(1), "video", "framesDecoded");
  // Four quarter-second reports without growth: the session is over.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(number(chromium.last(1), "video", "framesDecoded"), going + 5);
  EXPECT_EQ(remove(kept), 200);
  EXPECT_EQ(remove(gone), 200);
}

// Offers that make no session: only sound forwarded, and an offer that
// does not apply; neither leaves a session behind.
TEST_F(Endpoint, OffersWithoutSession) {
  const std::string offer = readFile(RTC_TEST_OFFER);
  ASSERT_FALSE(offer.empty());
  startRoom();
  room->subscribe(rtc::mediaKind::audio);
  reply r = post(offer);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.retryAfter, "2");
  EXPECT_EQ(r.body, "no picture forwarded\n");

  room->subscribe(rtc::mediaKind::video);
  struct row {
    std::string name, sdp;
  };
  const std::vector<row> rows = {
      {"not SDP", "hello"},
      {"empty", ""},
      {"no media", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"},
  };
  for (const auto& c : rows) {
    r = post(c.sdp);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, "offer does not apply\n") << c.name;
    EXPECT_EQ(r.location, "") << c.name;
    EXPECT_EQ(sessions(), 0u) << c.name;
  }
  // The same endpoint still takes a good offer.
  r = post(offer);
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(sessions(), 1u);

  // A picture replaced while the session is being set up: the session would
  // carry a track nobody feeds any more, so none is made. The replacing
  // thread must run inside the set-up, which a loaded machine may not give
  // it on one try: a session made without a replacement in between is
  // removed and the offer tried again.
  int made = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::atomic<bool> posting{true};
    std::thread replacing([&] {
      while (posting) {
        room->subscribe(rtc::mediaKind::video);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    r = post(offer);
    posting = false;
    replacing.join();
    if (r.status != 201) break;
    ++made;
    EXPECT_EQ(remove(r.location), 200);
  }
  EXPECT_EQ(r.status, 409) << "after " << made << " sessions made while the picture changed";
  EXPECT_EQ(r.retryAfter, "2");
  EXPECT_EQ(r.body, "the picture changed\n");
  EXPECT_EQ(sessions(), 1u) << "only the earlier session";

  // When the room's video track ends, its relay drops the forward.
  room->end(rtc::mediaKind::video);
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(b.mu);
      if (!b.tracks.count("video")) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r = post(offer);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "no picture forwarded\n");
  std::lock_guard<std::mutex> lock(b.mu);
  EXPECT_EQ(b.tracks.count("audio"), 1u) << "the sound is still forwarded";
}

// The room's sender reports reach every session rewritten for its own
// streams: the player shows the room's NTP time and counts. Players that
// connect while the room is silent get its last report at once, on
// connecting, and nothing else could have brought it.
TEST_F(Endpoint, SenderReportsRewrittenAndReplayed) {
  startRoom();
  room->subscribe(rtc::mediaKind::video);
  room->subscribe(rtc::mediaKind::audio);
  auto reportsOfKind = [&](rtc::mediaKind kind) {
    std::lock_guard<std::mutex> lock(room->mu);
    uint32_t ssrc = room->source->ssrc(kind);
    std::vector<rtc::senderReport> out;
    for (const auto& r : room->reports) {
      if (r.ssrc == ssrc) out.push_back(r);
    }
    return out;
  };
  for (int i = 0; i < 200; ++i) {
    if (!reportsOfKind(rtc::mediaKind::video).empty() && !reportsOfKind(rtc::mediaKind::audio).empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  room->passReports = false;
  std::map<std::string, rtc::senderReport> last = {
      {"videoRemote", reportsOfKind(rtc::mediaKind::video).back()},
      {"audioRemote", reportsOfKind(rtc::mediaKind::audio).back()}};
  std::string why;
  ASSERT_TRUE(chromium.launch(2, why)) << why;
  auto shows = [](const json& j, const char* kind, const rtc::senderReport& sr) {
    return std::abs(rtctest::ntpToUnixMs(sr.ntpTime) - number(j, kind, "remoteTimestamp")) < 1.0 &&
           number(j, kind, "packetsSent") == sr.packetCount && number(j, kind, "bytesSent") == sr.octetCount;
  };
  for (int id : {0, 1}) {
    for (const auto& [name, sr] : last) {
      const std::string& kind = name;  // clang 14 cannot capture a structured binding
      json j =
          chromium.waitFor(id, [&](const json& j) { return number(j, kind.c_str(), "reportsSent") >= 1; });
      ASSERT_FALSE(j.is_null()) << kind << "\n" << chromium.last(id).dump(1);
      EXPECT_EQ(number(j, kind.c_str(), "reportsSent"), 1) << kind;
      EXPECT_TRUE(shows(j, kind.c_str(), sr)) << kind << " replayed\n" << j[kind].dump(1);
    }
  }
  // The room speaks again: each new report reaches both sessions.
  room->passReports = true;
  for (int id : {0, 1}) {
    for (const char* kind : {"videoRemote", "audioRemote"}) {
      json j = chromium.waitFor(id, [&](const json& j) { return number(j, kind, "reportsSent") >= 3; });
      ASSERT_FALSE(j.is_null()) << kind << "\n" << chromium.last(id).dump(1);
      bool found = false;
      for (auto k : {rtc::mediaKind::video, rtc::mediaKind::audio}) {
        for (const auto& sr : reportsOfKind(k)) found = found || shows(j, kind, sr);
      }
      EXPECT_TRUE(found) << kind << " of player " << id << "\n" << j[kind].dump(1);
    }
  }
}

// Each picture-loss request of the player becomes exactly one key-frame
// request to the publisher of the current video track.
TEST_F(Endpoint, PictureLossBecomesOneKeyFrameRequest) {
  feed::options o;
  o.keyFrameSeconds = 60;  // no key frame but the requested ones
  startRoom(o);
  room->subscribe(rtc::mediaKind::video);
  std::string why;
  ASSERT_TRUE(chromium.launch(1, why)) << why;
  ASSERT_FALSE(chromium.waitFor(0, decoded(30)).is_null()) << chromium.last(0).dump(1);
  std::shared_ptr<session> s;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    ASSERT_EQ(b.sessions.size(), 1u);
    s = b.sessions.begin()->second;
  }
  uint64_t keyFrames = room->source->keyFrames();
  double before = number(chromium.last(0), "video", "pliCount");
  // Half a second without video and without retransmissions: the player
  // cannot repair the gap and asks for a new picture.
  auto video = s->senders.at("video")->getParameters().encodings.at(0);
  std::atomic<bool> gap{true};
  s->pc->setSendFilter(
      [&](const rtc::rtpHeader& h) { return !(h.ssrc == video.rtxSSRC || (gap && h.ssrc == video.ssrc)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  gap = false;
  json j = chromium.waitFor(0, [&](const json& j) { return number(j, "video", "pliCount") > before; });
  ASSERT_FALSE(j.is_null()) << chromium.last(0)["video"].dump(1);
  s->pc->setSendFilter(nullptr);
  ASSERT_FALSE(chromium.waitFor(0, decoded(number(j, "video", "framesDecoded") + 30)).is_null())
      << "decoding resumes";
  j = chromium.waitFor(0, [&](const json& j) {
    double sent = number(j, "video", "pliCount") + number(j, "video", "firCount");
    return room->source->keyFrameRequests() == static_cast<uint64_t>(sent);
  });
  EXPECT_FALSE(j.is_null()) << chromium.last(0)["video"].dump(1) << " asked upstream "
                            << room->source->keyFrameRequests();
  EXPECT_GT(room->source->keyFrames(), keyFrames);
}

}  // namespace

int main(int argc, char** argv) {
  if (!rtctest::enterTestNetwork(gNoNetwork) && gNoNetwork.empty()) gNoNetwork = "no test network";
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
