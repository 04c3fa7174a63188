// meetrelay as Studio runs it, in a real LiveKit room: participants are
// Chromium pages publishing with LiveKit's JavaScript client, the player is
// Chromium playing meetrelay's WHEP endpoint.
#include "bridge/room.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "bridge/emit.h"
#include "bridge/forward.h"
#include "bridge/server.h"
#include "bridge/subscribe.h"
#include "bridge/tests/child.h"
#include "bridge/tests/fixture.h"
#include "bridge/whep.h"
#include "tests/bridge_rtc/capture.h"
#include "tests/bridge_rtc/harness.h"
#include "tests/bridge_rtc/netns.h"
#include "tests/bridge_rtc/player.h"
#include "tests/meetrelay_room/h265_player.h"
#include "tests/meetrelay_room/livekit_kit.h"

extern char** environ;

namespace {

using namespace testing_meetrelay;
using namespace meetrelay;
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

int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json selectOp(const std::string& identity) {
  return {{"op", "select"}, {"identity", identity}};
}

// Publishing has begun: the publisher's video (or sound) left Chromium.
auto sending(const char* kind) {
  return [kind](const json& j) { return number(j, kind, "packetsSent") > 10; };
}

// The next event other than "participants": the room reports the list
// again whenever a participant's tracks change.
json nextChange(child& c, std::chrono::milliseconds timeout = 20s) {
  for (auto e = c.nextEvent(timeout); e; e = c.nextEvent(timeout)) {
    if (e->value("event", "") != "participants") return *e;
  }
  return json();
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
    childOptions o{.env = {"PELKO_API_URL=" + meeting.base()}};
    // GStreamer's own diagnostics, for a run that went wrong.
    if (const char* d = std::getenv("GST_DEBUG")) o.env.push_back(std::string("GST_DEBUG=") + d);
    auto c = std::make_unique<child>(o);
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
  // A publication landing during the join repeats the same list.
  json joined = next(*relay);
  while (joined == list) joined = next(*relay);
  EXPECT_EQ(joined, json::parse(R"({"event": "joined"})"));

  auto t0 = std::chrono::steady_clock::now();
  relay->send(selectOp("cam-1").dump());
  json selected = nextChange(*relay);
  auto selectMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(selected, json::parse(R"({"event": "selected", "codec": "h264"})"));
  std::cout << "select to selected: " << selectMs << " ms\n";
  // The same participant again: announced again, and the picture stays
  // (the room does not send tracks it already sends).
  relay->send(selectOp("cam-1").dump());
  EXPECT_EQ(nextChange(*relay), json::parse(R"({"event": "selected", "codec": "h264"})"));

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
  // The room's sender reports reach the player (the bridge makes none of its
  // own): wall-clock NTP times of the server, for picture and sound.
  json reported = chromium.waitFor(0, [](const json& j) {
    return number(j, "videoRemote", "reportsSent") >= 1 && number(j, "audioRemote", "reportsSent") >= 1;
  });
  ASSERT_FALSE(reported.is_null()) << chromium.last(0).dump();
  double wallMs =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const char* kind : {"videoRemote", "audioRemote"}) {
    EXPECT_NEAR(number(reported, kind, "remoteTimestamp"), wallMs, 15000) << reported.dump();
  }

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

json sortedList(json event) {
  if (!event.contains("list")) return event;
  std::sort(event["list"].begin(), event["list"].end(),
            [](const json& a, const json& b) { return a.value("identity", "") < b.value("identity", ""); });
  return event;
}

// Who is listed and what is forwarded: sound-only publishers are left out,
// VP8 is listed unplayable and only its sound is forwarded, of VP8 and H.264
// the H.264 track is taken; a "select" made before "join" is applied once
// the tracks are there.
TEST_F(Room, PublisherListAndCodecChoice) {
  publish("voice", "none");
  publish("cam-vp8", "vp8");
  publish("cam-both", "vp8+h264");
  rtctest::capture wire;  // what the server sends: meetrelay is its only subscriber
  std::string why;
  ASSERT_TRUE(wire.start(why)) << why;
  auto relay = startRelay();
  relay->send(selectOp("cam-both").dump());  // before the join
  auto t0 = std::chrono::steady_clock::now();
  relay->send(joinOp("live").dump());
  EXPECT_EQ(next(*relay).value("event", ""), "access");
  EXPECT_EQ(sortedList(next(*relay)), json::parse(R"({"event": "participants", "list": [
      {"identity": "cam-both", "name": "cam-both", "playable": true},
      {"identity": "cam-vp8", "name": "cam-vp8", "playable": false}]})"));
  EXPECT_EQ(next(*relay), json::parse(R"({"event": "joined"})"));
  std::cout << "join to joined: "
            << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()
            << " ms\n";
  EXPECT_EQ(nextChange(*relay), json::parse(R"({"event": "selected", "codec": "h264"})"));

  // The H.264 track of the two-codec publisher reaches a player.
  rtctest::player chromium([&](const std::string& offer, std::string& body) {
    httplib::Client w("127.0.0.1", relay->port());
    w.set_read_timeout(60);
    auto r = w.Post(relay->whepPath(), offer, "application/sdp");
    if (!r) return 0;
    body = r->body;
    return r->status;
  });
  ASSERT_TRUE(chromium.launch(1, why)) << why;
  json played = chromium.waitFor(0, [](const json& j) { return number(j, "video", "framesDecoded") >= 10; });
  EXPECT_FALSE(played.is_null()) << chromium.last(0).dump();

  // Another participant: the player's session ends at once, and of the VP8
  // publisher only the sound is forwarded: "selected" with no codec, and no
  // picture for the next player.
  int64_t switched = wallNs();
  relay->send(selectOp("cam-vp8").dump());
  json ended = chromium.waitFor(
      0, [](const json& j) { return j.value("connection", "") != "connected"; }, std::chrono::seconds(15));
  EXPECT_FALSE(ended.is_null()) << chromium.last(0).dump();
  EXPECT_EQ(nextChange(*relay), json::parse(R"({"event": "selected", "codec": ""})"));
  httplib::Client c("127.0.0.1", relay->port());
  auto res = c.Post(relay->whepPath(), "v=0\r\n", "application/sdp");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "no picture forwarded\n");
  // The old participant's tracks were given up: of what the server sent in
  // the second before the switch, nothing comes from 1.5 s after it on, and
  // only the new participant's sound comes.
  std::this_thread::sleep_for(std::chrono::nanoseconds(switched + 3'500'000'000 - wallNs()));
  std::set<uint32_t> before, after;
  for (const auto& w : wire.from(static_cast<uint16_t>(server.rtcPort()))) {
    if (w.rtcp) continue;
    if (w.wallNs < switched && w.wallNs > switched - 1'000'000'000) before.insert(w.ssrc);
    if (w.wallNs > switched + 1'500'000'000) after.insert(w.ssrc);
  }
  EXPECT_EQ(before.size(), 2u) << "picture and sound of cam-both";
  EXPECT_EQ(after.size(), 1u) << "sound of cam-vp8";
  for (uint32_t ssrc : before) EXPECT_EQ(after.count(ssrc), 0u) << ssrc;

  // Back to the first participant, whose tracks were given up before: the
  // room offers them again and a new player gets the picture.
  relay->send(selectOp("cam-both").dump());
  EXPECT_EQ(nextChange(*relay), json::parse(R"({"event": "selected", "codec": "h264"})"));
  rtctest::player again([&](const std::string& offer, std::string& body) {
    httplib::Client w("127.0.0.1", relay->port());
    w.set_read_timeout(60);
    auto r = w.Post(relay->whepPath(), offer, "application/sdp");
    if (!r) return 0;
    body = r->body;
    return r->status;
  });
  ASSERT_TRUE(again.launch(1, why)) << why;
  played = again.waitFor(0, [](const json& j) { return number(j, "video", "framesDecoded") >= 10; });
  EXPECT_FALSE(played.is_null()) << again.last(0).dump();
  if (HasFailure()) {
    for (const auto& l : relay->stderrLines()) std::cout << "meetrelay: " << l << "\n";
  }
  relay->closeInput();
  EXPECT_TRUE(relay->waitExit(5s));
}

// H.265 from the room to a player: no browser here publishes it, so LiveKit's
// Go SDK publishes a pre-encoded stream; a webrtcbin player parses it.
TEST_F(Room, H265PictureReachesAPlayer) {
  std::string publisher = roomtest::liveKitDir() + "/h265-publisher";
  if (access(publisher.c_str(), X_OK) != 0)
    GTEST_SKIP() << "no " << publisher << " (scripts/deps.sh builds it with Go)";
  char dir[] = "/tmp/room-h265-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string stream = std::string(dir) + "/ball.h265", why;
  if (!roomtest::writeH265(stream, 50, 320, 180, why)) GTEST_SKIP() << why;
  std::string token = server.token("cam-h265", room, true);
  std::vector<std::string> args = {publisher, server.url(), token, stream};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  std::string log = std::string(dir) + "/publisher.log";
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, publisher.c_str(), &files, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&files);
  struct ending {
    pid_t pid;
    std::string dir;
    ~ending() {
      kill(pid, SIGKILL);
      int status;
      waitpid(pid, &status, 0);
      std::system(("rm -rf '" + dir + "'").c_str());
    }
  } ends{pid, dir};

  auto relay = startRelay();
  relay->send(selectOp("cam-h265").dump());
  relay->send(joinOp("live").dump());
  EXPECT_EQ(next(*relay).value("event", ""), "access");
  // The publisher may still be joining: the list comes again once its
  // publication is known, and the codec is announced after that.
  json listed, selected;
  bool joined = false;
  while (selected.is_null()) {
    json e = next(*relay, 30s);
    if (e.is_null()) break;
    if (e.value("event", "") == "participants" && !e["list"].empty()) listed = e;
    joined = joined || e.value("event", "") == "joined";
    if (e.value("event", "") == "selected") selected = e;
  }
  EXPECT_TRUE(joined);
  EXPECT_EQ(listed, json::parse(R"({"event": "participants", "list": [
      {"identity": "cam-h265", "name": "cam-h265", "playable": true}]})"))
      << std::ifstream(log).rdbuf();
  EXPECT_EQ(selected, json::parse(R"({"event": "selected", "codec": "h265"})"));

  roomtest::h265Player player;
  ASSERT_TRUE(player.start(relay->port(), relay->whepPath(), why)) << why;
  for (int i = 0; i < 300 && player.pictures() < 25; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GE(player.pictures(), 25);
  std::cout << "H.265 pictures at the player: " << player.pictures() << " of " << player.width() << "x"
            << player.height() << "\n";
  EXPECT_EQ(player.width(), 320);
  EXPECT_EQ(player.height(), 180);
  if (HasFailure()) {
    for (const auto& l : relay->stderrLines()) std::cout << "meetrelay: " << l << "\n";
  }
  relay->closeInput();
  EXPECT_TRUE(relay->waitExit(5s));
}

// The end of the membership in Studio's words: removed by the server API,
// the room deleted, the server gone. Leaving at shutdown tells the server
// at once.
TEST_F(Room, DisconnectReasonsAndLeaving) {
  publish("cam-1", "h264");
  auto joined = [&](child& c) {
    c.send(joinOp("live").dump());
    EXPECT_EQ(next(c).value("event", ""), "access");
    EXPECT_EQ(next(c).value("event", ""), "participants");
    EXPECT_EQ(next(c), json::parse(R"({"event": "joined"})"));
  };
  {
    auto relay = startRelay();
    joined(*relay);
    // A second join connects again; the first room is replaced, not left.
    meeting.setLiveRoom(server.url(), [this] {
      std::string t = server.token(relayIdentity + "-2", room, false);
      addSecret(t);
      return t;
    });
    // The first room still reports: our second connection is a participant
    // there, so "participants" may come before "access".
    relay->send(joinOp("live").dump());
    std::vector<std::string> order;
    for (json e = next(*relay); !e.is_null(); e = next(*relay)) {
      order.push_back(e.value("event", ""));
      if (order.back() == "joined") break;
    }
    auto access = std::find(order.begin(), order.end(), "access");
    ASSERT_NE(access, order.end());
    EXPECT_EQ(order.back(), "joined");
    EXPECT_GE(std::count(access, order.end(), "participants"), 1);
    EXPECT_EQ(std::count(order.begin(), order.end(), "participants") + 2, static_cast<long>(order.size()));
    auto ids = server.participants(room);
    // The replaced room's connection is closed, so only the new one is sure
    // to be listed.
    EXPECT_NE(std::find(ids.begin(), ids.end(), relayIdentity + "-2"), ids.end());
    ASSERT_TRUE(server.removeParticipant(room, relayIdentity + "-2"));
    EXPECT_EQ(nextChange(*relay), json::parse(R"({"event": "disconnected", "reason": "removed"})"));
  }
  meeting.setLiveRoom(server.url(), [this] {
    std::string t = server.token(relayIdentity, room, false);
    addSecret(t);
    return t;
  });
  {
    // Shutdown sends the leave: the server lists us no longer within a second.
    auto relay = startRelay();
    joined(*relay);
    auto listed = [&] {
      auto ids = server.participants(room);
      return std::find(ids.begin(), ids.end(), relayIdentity) != ids.end();
    };
    EXPECT_TRUE(listed());
    relay->closeInput();
    auto status = relay->waitExit(5s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    bool gone = false;
    for (int i = 0; i < 10 && !gone; ++i) {
      gone = !listed();
      if (!gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone);
  }
  {
    auto relay = startRelay();
    joined(*relay);
    ASSERT_TRUE(server.deleteRoom(room));
    EXPECT_EQ(nextChange(*relay), json::parse(R"({"event": "disconnected", "reason": "ended"})"));
  }
  {
    participants.close("cam-1");
    room = newRoomName();
    publish("cam-2", "h264");
    auto relay = startRelay();
    joined(*relay);
    server.kill();
    EXPECT_EQ(nextChange(*relay, 40s), json::parse(R"({"event": "disconnected", "reason": "lost"})"));
    relay->closeInput();
    EXPECT_TRUE(relay->waitExit(5s));
  }
}

// Joins that cannot succeed end in "failed" with the reason on standard
// error, never in a crash: a token the server refuses, a server that closes
// the connection during the join.
TEST_F(Room, RefusedJoins) {
  auto relay = startRelay();
  meeting.setLiveRoom(server.url(), [this] {
    std::string t = roomtest::mintToken(server.key, "not-the-secret-of-this-server-0123456789", relayIdentity,
                                        {{"room", room}, {"roomJoin", true}});
    addSecret(t);
    return t;
  });
  relay->send(joinOp("live").dump());
  EXPECT_EQ(next(*relay).value("event", ""), "access");
  EXPECT_EQ(next(*relay), json::parse(R"({"event": "failed"})"));
  EXPECT_TRUE(relay->waitStderr("room connect failed: "));

  // Accepts the connection, reads the handshake and closes.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  listen(fd, 4);
  std::thread closer([fd] {
    int c = accept(fd, nullptr, nullptr);
    char buf[4096];
    if (c >= 0) {
      [[maybe_unused]] auto n = read(c, buf, sizeof buf);
      close(c);
    }
  });
  meeting.setLiveRoom("ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), [] { return std::string("t"); });
  relay->send(joinOp("live").dump());
  EXPECT_EQ(next(*relay).value("event", ""), "access");
  EXPECT_EQ(next(*relay), json::parse(R"({"event": "failed"})"));
  closer.join();
  close(fd);
  relay->closeInput();
  auto status = relay->waitExit(5s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  size_t failures = 0;
  for (auto& l : relay->stderrLines()) failures += l.rfind("room connect failed: ", 0) == 0;
  EXPECT_EQ(failures, 2u);
}

// A room whose media offer cannot be answered (here: GStreamer without its
// WebRTC element) says why on standard error and ends as lost.
TEST_F(Room, UnansweredOfferIsLoggedAndLost) {
  publish("cam-1", "h264");
  char plugins[] = "/tmp/room-no-webrtc-XXXXXX";
  ASSERT_TRUE(mkdtemp(plugins));
  std::string registry = std::string(plugins) + "/registry.bin";
  childOptions o{.env = {"PELKO_API_URL=" + meeting.base(),
                         std::string("GST_PLUGIN_SYSTEM_PATH_1_0=") + plugins,
                         "GST_REGISTRY_1_0=" + registry}};
  child relay(o);
  ASSERT_TRUE(relay.readListening());
  relay.send(joinOp("live").dump());
  EXPECT_EQ(next(relay).value("event", ""), "access");
  EXPECT_EQ(next(relay).value("event", ""), "participants");
  EXPECT_EQ(next(relay), json::parse(R"({"event": "joined"})"));
  // The server offers at the latest when a track is asked for.
  relay.send(selectOp("cam-1").dump());
  EXPECT_EQ(nextChange(relay), json::parse(R"({"event": "disconnected", "reason": "lost"})"));
  EXPECT_TRUE(relay.waitStderr("room offer not answered: webrtcbin is not installed"));
  relay.closeInput();
  auto status = relay.waitExit(5s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  unlink(registry.c_str());
  rmdir(plugins);
}

// In one process with the bridge, so that what reaches it can be seen: the
// room's sender reports become the player's remote-outbound-rtp times, and
// one picture-loss request through the room is one key-frame request at
// the publisher.
TEST_F(Room, SenderReportsAndKeyFrameRequests) {
  publish("cam-1", "h264");
  int devnull = open("/dev/null", O_WRONLY);
  setEventOutput(devnull);
  bridge& b = *new bridge();  // process-long, as in meetrelay: tasks refer to it
  whepServer http;
  const std::string path = "/whep/ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  int port = 0;
  std::string why;
  int listener = openListener(port, why);
  ASSERT_GE(listener, 0) << why;
  whepHandler(http, path, b);
  std::thread serving([&] { http.serve(listener); });

  pick(b, "cam-1");
  join(b, server.url(), server.token(relayIdentity, room, false));
  // Every report the room sent for the forwarded picture, as the bridge kept it.
  std::vector<rtc::senderReport> reports;
  std::shared_ptr<forward> video;
  auto poll = [&] {
    std::lock_guard<std::mutex> lock(b.mu);
    auto it = b.tracks.find("video");
    if (it == b.tracks.end()) return;
    video = it->second;
    if (video->lastSR && (reports.empty() || reports.back().ntpTime != video->lastSR->ntpTime)) {
      reports.push_back(*video->lastSR);
    }
  };
  for (int i = 0; i < 2000 && reports.empty(); ++i) {
    poll();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(reports.empty()) << "no sender report from the room";

  rtctest::player chromium([&](const std::string& offer, std::string& body) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60);
    auto res = c.Post(path, offer, "application/sdp");
    if (!res) return 0;
    body = res->body;
    return res->status;
  });
  ASSERT_TRUE(chromium.launch(1, why)) << why;
  json seen;
  for (int i = 0; i < 3000 && seen.is_null(); ++i) {
    poll();
    json j = chromium.last(0);
    if (number(j, "videoRemote", "reportsSent") >= 2) seen = j;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(seen.is_null()) << chromium.last(0).dump();
  double shown = number(seen, "videoRemote", "remoteTimestamp");
  bool matched = false;
  for (const auto& sr : reports) {
    matched = matched || (std::abs(rtctest::ntpToUnixMs(sr.ntpTime) - shown) < 1.0 &&
                          sr.packetCount == number(seen, "videoRemote", "packetsSent"));
  }
  EXPECT_TRUE(matched) << "player shows " << shown << " over " << reports.size() << " reports of the room";

  // Quiet first: no key-frame requests reach the publisher for two seconds.
  auto plis = [&] { return number(participants.last("cam-1"), "video", "pliCount"); };
  double before = -1;
  for (int i = 0; i < 15; ++i) {
    double now = plis();
    std::this_thread::sleep_for(2s);
    if (plis() == now) {
      before = now;
      break;
    }
  }
  ASSERT_GE(before, 0) << "the publisher never stopped getting key-frame requests";
  ASSERT_TRUE(video && video->rp);
  EXPECT_FALSE(video->rp->writePictureLoss(video->remote->ssrc()));
  json asked = participants.waitFor(
      "cam-1", [&](const json& j) { return number(j, "video", "pliCount") > before; },
      std::chrono::seconds(10));
  EXPECT_FALSE(asked.is_null());
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(plis(), before + 1);

  // The room falls silent for the bridge; a player that comes now gets the
  // last report of each kind at once, and nothing else could bring one.
  std::shared_ptr<livekit::room> lkRoom;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    lkRoom = b.room;
  }
  ASSERT_TRUE(lkRoom);
  for (auto& p : lkRoom->remoteParticipants()) {
    for (auto& pub : p->publications()) pub->onRTCP([](const rtc::rtcpPacket&) {});
  }
  std::this_thread::sleep_for(300ms);  // reports already on their way land first
  std::map<std::string, rtc::senderReport> last;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    for (auto& [kind, f] : b.tracks) {
      if (f->lastSR) last[kind == "video" ? "videoRemote" : "audioRemote"] = *f->lastSR;
    }
  }
  ASSERT_EQ(last.size(), 2u);
  rtctest::player late([&](const std::string& offer, std::string& body) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60);
    auto res = c.Post(path, offer, "application/sdp");
    if (!res) return 0;
    body = res->body;
    return res->status;
  });
  ASSERT_TRUE(late.launch(1, why)) << why;
  for (const auto& [name, sr] : last) {
    const std::string& kind = name;
    json j = late.waitFor(0, [&](const json& j) { return number(j, kind.c_str(), "reportsSent") >= 1; });
    ASSERT_FALSE(j.is_null()) << kind << "\n" << late.last(0).dump(1);
    EXPECT_EQ(number(j, kind.c_str(), "reportsSent"), 1) << kind;
    EXPECT_NEAR(number(j, kind.c_str(), "remoteTimestamp"), rtctest::ntpToUnixMs(sr.ntpTime), 1.0) << kind;
    EXPECT_EQ(number(j, kind.c_str(), "packetsSent"), sr.packetCount) << kind;
  }

  late.quit();
  chromium.quit();
  leave(b);
  http.stop();
  serving.join();
  setEventOutput(STDOUT_FILENO);
  close(devnull);
}

// A track the room delivers after the selection moved on to someone else
// is dropped: the subscription ends and the server stops sending it.
TEST_F(Room, TrackAfterTheSelectionMovedOnIsUnsubscribed) {
  publish("cam-1", "h264");
  rtctest::capture wire;
  std::string why;
  ASSERT_TRUE(wire.start(why)) << why;
  int devnull = open("/dev/null", O_WRONLY);
  setEventOutput(devnull);
  bridge& b = *new bridge();  // process-long, as in meetrelay
  pick(b, "cam-1");
  // Shared with the room's task and the reading thread, which may outlive a failed test.
  struct seen {
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<remoteTrack> arrived;
    bool ended = false;
  };
  auto state = std::make_shared<seen>();
  livekit::callbacks cb;
  cb.trackPublished = [](auto pub, auto p) {
    if (p->identity() == "cam-1" && pub->kind() == "video") {
      EXPECT_FALSE(pub->setSubscribed(true));
    }
  };
  cb.trackSubscribed = [&b, state](std::shared_ptr<remoteTrack> t, auto pub, auto p) {
    pick(b, "cam-2");  // Studio chose again while the track was on its way
    subscribed(b, t, pub, p);
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->arrived = t;
    }
    state->cv.notify_all();
    std::thread([state, t] {
      std::vector<uint8_t> buffer(1500);
      size_t length;
      while (!t->read(buffer, length)) {
      }
      std::lock_guard<std::mutex> lock(state->mu);
      state->ended = true;
      state->cv.notify_all();
    }).detach();
  };
  rtc::error err;
  auto lk = livekit::room::connect(server.url(), server.token(relayIdentity, room, false), cb, false, err);
  ASSERT_TRUE(lk) << err.message();
  std::shared_ptr<remoteTrack> arrived;
  {
    std::unique_lock<std::mutex> lock(state->mu);
    ASSERT_TRUE(state->cv.wait_for(lock, 20s, [&] { return state->arrived != nullptr; }))
        << "no track from the room";
    EXPECT_TRUE(state->cv.wait_for(lock, 5s, [&] { return state->ended; })) << "the track goes on";
    arrived = state->arrived;
  }
  {
    std::lock_guard<std::mutex> lock(b.mu);
    EXPECT_TRUE(b.tracks.empty());
  }
  // The server stops sending it: nothing of its SSRC within a second and
  // for the two seconds after that.
  uint32_t ssrc = arrived->ssrc();
  auto sent = [&] {
    size_t n = 0;
    for (const auto& w : wire.from(static_cast<uint16_t>(server.rtcPort()))) n += !w.rtcp && w.ssrc == ssrc;
    return n;
  };
  EXPECT_GT(sent(), 0u) << "the track's packets were never seen on the wire";
  std::this_thread::sleep_for(1s);
  size_t settled = sent();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(sent(), settled);
  lk->leave(livekit::reason::clientInitiated);
  wire.stop();
  setEventOutput(STDOUT_FILENO);
  close(devnull);
}

}  // namespace

int main(int argc, char** argv) {
  if (!rtctest::enterTestNetwork(gNoNetwork) && gNoNetwork.empty()) gNoNetwork = "no test network";
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
