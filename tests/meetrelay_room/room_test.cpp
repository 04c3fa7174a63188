// meetrelay as Studio runs it, in a real LiveKit room: participants are
// Chromium pages publishing with LiveKit's JavaScript client, the player is
// Chromium playing meetrelay's WHEP endpoint.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>

#include "bridge/tests/child.h"
#include "bridge/tests/fixture.h"
#include "tests/bridge_rtc/netns.h"
#include "tests/bridge_rtc/player.h"
#include "tests/meetrelay_room/livekit_kit.h"

namespace {

using namespace testing_meetrelay;
using roomtest::json;
using rtctest::number;

std::string gNoNetwork;

std::string newRoomName() {
  static std::atomic<int> n{0};
  return "review-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

json joinOp(const std::string& code) {
  return {{"op", "join"},
          {"link", "http://127.0.0.1/meet/" + code + "-" + kCodeMark},
          {"password", kPassword},
          {"name", "Studio"}};
}

json selectOp(const std::string& identity) {
  return {{"op", "select"}, {"identity", identity}};
}

// Publishing has begun: the publisher's video (or sound) left Chromium.
auto sending(const char* kind) {
  return [kind](const json& j) { return number(j, kind, "packetsSent") > 10; };
}

class Room : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNoNetwork.empty()) GTEST_SKIP() << gNoNetwork;
    std::string why;
    if (!server.start(why)) GTEST_SKIP() << why;
    room = newRoomName();
    meeting.setLiveRoom(server.url(), [this] {
      std::string t = server.token(relayIdentity, room, false);
      addSecret(t);
      return t;
    });
  }

  // A participant publishing `codec` (and sound), sending before this returns.
  void publish(const std::string& identity, const std::string& codec, bool audio = true) {
    std::string why;
    ASSERT_TRUE(
        participants.open(identity, server.url(), server.token(identity, room, true), codec, audio, why))
        << why;
    json state = participants.waitFor(identity, sending(codec == "none" ? "audio" : "video"));
    ASSERT_FALSE(state.is_null()) << "publisher " << identity
                                  << " never sent: " << participants.last(identity).dump();
  }

  std::unique_ptr<child> startRelay() {
    auto c = std::make_unique<child>(childOptions{.env = {"PELKO_API_URL=" + meeting.base()}});
    EXPECT_TRUE(c->readListening());
    return c;
  }

  // The next event of the relay, skipping none.
  static json next(child& c, std::chrono::milliseconds timeout = 20s) {
    return c.nextEvent(timeout).value_or(json());
  }

  roomtest::liveKitServer server;
  roomtest::publishers participants;
  meetingServer meeting;
  std::string room;
  const std::string relayIdentity = "meetrelay-studio";
};

// The whole road: Chromium publisher, LiveKit server, meetrelay, WHEP,
// Chromium player; the events in their order and the publisher's picture
// and sound decoded at the player.
TEST_F(Room, WholeRoadFromPublisherToPlayer) {
  publish("cam-1", "h264");
  auto relay = startRelay();
  relay->send(joinOp("live").dump());
  json access = next(*relay);
  EXPECT_EQ(access.value("event", ""), "access") << access.dump();
  json list = next(*relay);
  EXPECT_EQ(list, json::parse(R"({"event": "participants",
      "list": [{"identity": "cam-1", "name": "cam-1", "playable": true}]})"));
  EXPECT_EQ(next(*relay), json::parse(R"({"event": "joined"})"));

  auto t0 = std::chrono::steady_clock::now();
  relay->send(selectOp("cam-1").dump());
  json selected = next(*relay);
  auto selectMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(selected, json::parse(R"({"event": "selected", "codec": "h264"})"));
  std::cout << "select to selected: " << selectMs << " ms\n";

  rtctest::player chromium([&](const std::string& offer, std::string& body) {
    httplib::Client c("127.0.0.1", relay->port());
    c.set_read_timeout(60);
    auto res = c.Post(relay->whepPath(), offer, "application/sdp");
    if (!res) return 0;
    body = res->body;
    return res->status;
  });
  std::string why;
  ASSERT_TRUE(chromium.launch(1, why)) << why;
  json played = chromium.waitFor(0, [](const json& j) {
    return number(j, "video", "framesDecoded") >= 30 && number(j, "audio", "totalSamplesReceived") > 48000;
  });
  if (played.is_null()) {
    for (auto& l : relay->stderrLines()) std::cout << l << "\n";
  }
  ASSERT_FALSE(played.is_null()) << chromium.last(0).dump() << "\n" << chromium.chromiumLog();
  EXPECT_EQ(number(played, "video", "frameWidth"), 640);

  // The server's candidates are loopback ones: what the publisher and the
  // player's media came through.
  json pub = participants.last("cam-1");
  EXPECT_EQ(pub["pair"]["remote"].value("address", ""), "127.0.0.1") << pub.dump();

  if (HasFailure()) {
    for (auto& l : relay->stderrLines()) std::cout << l << "\n";
  }
  relay->closeInput();
  auto status = relay->waitExit(5s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (!rtctest::enterTestNetwork(gNoNetwork) && gNoNetwork.empty()) gNoNetwork = "no test network";
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
