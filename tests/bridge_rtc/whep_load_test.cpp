// meetrelay's WHEP endpoint under load and under attack: many sessions made
// and ended leave no descriptor, thread or memory behind, and hostile offers
// are refused quickly while a player keeps playing.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/room.h"
#include "bridge/server.h"
#include "bridge/whep.h"
#include "tests/bridge_rtc/netns.h"
#include "tests/bridge_rtc/player.h"
#include "tests/bridge_rtc/standin.h"

namespace {

using namespace meetrelay;
using namespace std::chrono_literals;
using rtctest::json;
using rtctest::number;
using clock_type = std::chrono::steady_clock;

std::string gNoNetwork;

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// What the process holds: descriptors, threads and resident memory.
struct holdings {
  size_t fds = 0, threads = 0;
  long long rssKiB = 0;
  static holdings now() {
    malloc_trim(0);  // freed memory back to the system: what stays is held
    holdings h;
    h.fds = entries("/proc/self/fd") - 1;  // the directory's own
    h.threads = entries("/proc/self/task");
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    h.rssKiB = resident * (sysconf(_SC_PAGESIZE) / 1024);
    return h;
  }
  std::string text() const {
    return std::to_string(fds) + " fds, " + std::to_string(threads) + " threads, " + std::to_string(rssKiB) +
           " KiB resident";
  }
};

// Waits until descriptors and threads are back at `base` (sessions end on
// other threads), or `limit` passes; the holdings at that moment.
holdings settle(const holdings& base, std::chrono::seconds limit) {
  const auto end = clock_type::now() + limit;
  holdings h = holdings::now();
  while ((h.fds > base.fds || h.threads > base.threads) && clock_type::now() < end) {
    std::this_thread::sleep_for(100ms);
    h = holdings::now();
  }
  return h;
}

// Once the counts have not changed for two seconds (at most `limit`): the
// sessions of a burst end on their own threads, slowly with the cores busy.
holdings steady(std::chrono::seconds limit) {
  const auto end = clock_type::now() + limit;
  holdings h = holdings::now();
  for (auto since = clock_type::now(); clock_type::now() < end && clock_type::now() - since < 2s;) {
    std::this_thread::sleep_for(200ms);
    holdings next = holdings::now();
    if (next.fds != h.fds || next.threads != h.threads) since = clock_type::now();
    h = next;
  }
  return h;
}

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    offer_ = readFile(RTC_TEST_OFFER);
    ASSERT_FALSE(offer_.empty());
    std::string why;
    int port = 0;
    int listener = openListener(port, why);
    ASSERT_GE(listener, 0) << why;
    port_ = port;
    whepHandler(server_, path, b);
    serving_ = std::thread([this, listener] { server_.serve(listener); });
    room = std::make_unique<rtctest::standIn>(b);
    ASSERT_EQ(room->error, "");
    room->subscribe(rtc::mediaKind::video);
    room->subscribe(rtc::mediaKind::audio);
  }
  void TearDown() override {
    pick(b, "");
    room.reset();
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }

  size_t sessions() {
    std::lock_guard<std::mutex> lock(b.mu);
    return b.sessions.size();
  }

  // One offer on a connection of its own: status and Location.
  std::pair<int, std::string> post(const std::string& sdp) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60);
    auto res = c.Post(path, sdp, "application/sdp");
    if (!res) return {0, ""};
    return {res->status, res->get_header_value("Location")};
  }
  int remove(httplib::Client& c, const std::string& location) {
    auto res = c.Delete(location);
    return res ? res->status : 0;
  }

  bridge& b = *new bridge();  // process-long, as meetrelay's own
  const std::string path = "/whep/ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::unique_ptr<rtctest::standIn> room;
  std::string offer_;
  int port_ = 0;

 private:
  whepServer server_;
  std::thread serving_;
};

// Sessions made and ended one after the other on one kept-alive connection
// and on connections of their own, and 64 offers at once: afterwards the
// process holds what it held before.
TEST_F(Load, SessionsMadeAndEndedLeaveNothingBehind) {
  int cycles = 200;
  if (const char* n = std::getenv("PELKO_WHEP_CYCLES")) cycles = std::max(1, std::atoi(n));
  constexpr int kConcurrent = 64;

  // Many offers at once, every one answered with a session; then all ended.
  holdings whileOpen;
  auto burst = [&] {
    std::vector<std::pair<int, std::string>> replies(kConcurrent);
    std::vector<std::thread> posting;
    for (int i = 0; i < kConcurrent; ++i) posting.emplace_back([&, i] { replies[i] = post(offer_); });
    for (auto& t : posting) t.join();
    int made = 0;
    for (auto& r : replies) made += r.first == 201;
    EXPECT_EQ(made, kConcurrent);
    EXPECT_EQ(sessions(), static_cast<size_t>(made));
    whileOpen = holdings::now();
    httplib::Client c("127.0.0.1", port_);
    for (auto& r : replies) {
      if (r.first == 201) {
        EXPECT_EQ(remove(c, r.second), 200);
      }
    }
    EXPECT_EQ(sessions(), 0u);
  };
  auto cycle = [&](httplib::Client& kept, int i) {
    httplib::Client own("127.0.0.1", port_);
    httplib::Client& c = i % 2 ? kept : own;
    c.set_read_timeout(60);
    auto res = c.Post(path, offer_, "application/sdp");
    ASSERT_TRUE(res) << i;
    ASSERT_EQ(res->status, 201) << i << " " << res->body;
    EXPECT_EQ(remove(c, res->get_header_value("Location")), 200);
  };

  // Warm up: the media libraries' first use allocates for good, and so do
  // the allocator's arenas of the threads of the first bursts.
  httplib::Client kept("127.0.0.1", port_);
  kept.set_keep_alive(true);
  for (int i = 0; i < 10; ++i) cycle(kept, i);
  burst();
  burst();
  const holdings before = holdings::now();
  const holdings base = steady(30s);
  std::printf("before: %s (after warm-up: %s)\n", base.text().c_str(), before.text().c_str());

  const auto start = clock_type::now();
  for (int i = 0; i < cycles; ++i) cycle(kept, i);
  const double perCycleMs =
      std::chrono::duration<double, std::milli>(clock_type::now() - start).count() / cycles;
  const holdings afterCycles = settle(base, 15s);
  std::printf("after %d create/delete cycles (%.1f ms each): %s\n", cycles, perCycleMs,
              afterCycles.text().c_str());

  burst();
  const holdings after = settle(base, 15s);
  // What an open session holds, measured against the moment before the burst.
  const long long perSessionKiB = std::max(1LL, (whileOpen.rssKiB - afterCycles.rssKiB) / kConcurrent);
  std::printf("after %d concurrent offers: %s (with them open: %s, %lld KiB a session)\n", kConcurrent,
              after.text().c_str(), whileOpen.text().c_str(), perSessionKiB);

  EXPECT_EQ(afterCycles.fds, base.fds);
  EXPECT_EQ(afterCycles.threads, base.threads);
  EXPECT_EQ(after.fds, base.fds);
  EXPECT_EQ(after.threads, base.threads);
  // Had even a tenth of the sessions stayed, memory would have grown by more.
  EXPECT_LT(after.rssKiB - base.rssKiB, (cycles + kConcurrent) * perSessionKiB / 10)
      << "resident memory grew";
}

// An offer with `lines` added after its first media line.
std::string withLines(const std::string& offer, const std::string& lines) {
  size_t media = offer.find("\r\nm=");
  size_t end = offer.find("\r\n", media + 2);
  return offer.substr(0, end + 2) + lines + offer.substr(end + 2);
}

// Offers built to cost the endpoint dearly are refused with 400 within a
// short time, and a player that plays all along sees no freeze.
TEST_F(Load, HostileOffersAreRefusedQuicklyWhileAPlayerPlays) {
  if (!gNoNetwork.empty()) GTEST_SKIP() << gNoNetwork;
  rtctest::player chromium([this](const std::string& offer, std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60);
    auto res = c.Post(path, offer, "application/sdp");
    if (!res) return 0;
    body = res->body;
    return res->status;
  });
  std::string why;
  ASSERT_TRUE(chromium.launch(1, why)) << why;
  auto decoded = [](double frames) {
    return [frames](const json& j) { return number(j, "video", "framesDecoded") >= frames; };
  };
  ASSERT_FALSE(chromium.waitFor(0, decoded(30)).is_null()) << chromium.last(0).dump(1);

  std::string candidates, media, codecs;
  for (int i = 0; i < 5000; ++i) {
    candidates += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 127.0.0." +
                  std::to_string(1 + i % 250) + " " + std::to_string(10000 + i) + " typ host\r\n";
  }
  for (int i = 0; i < 2000; ++i)
    media += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
  for (int i = 0; i < 20000; ++i) codecs += "a=rtpmap:" + std::to_string(96 + i % 30) + " H264/90000\r\n";
  struct row {
    const char* name;
    std::string body;
    std::chrono::milliseconds within;
    std::string answer;
  };
  const std::vector<row> rows = {
      {"4 MiB of SDP", withLines(offer_, std::string(4 << 20, 'a')), 2000ms, "unreadable offer\n"},
      {"5000 candidates", withLines(offer_, candidates), 2000ms, "offer does not apply\n"},
      {"2000 media sections", offer_ + media, 2000ms, "offer does not apply\n"},
      {"20000 codec lines", withLines(offer_, codecs), 2000ms, "offer does not apply\n"},
  };
  const double before = number(chromium.last(0), "video", "framesDecoded");
  const double freezesBefore = number(chromium.last(0), "video", "freezeCount");
  const auto start = clock_type::now();
  std::vector<std::thread> attackers;
  std::vector<std::pair<int, std::string>> got(rows.size());
  std::vector<std::chrono::milliseconds> took(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    attackers.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port_);
      c.set_read_timeout(60);
      auto t0 = clock_type::now();
      auto res = c.Post(path, rows[i].body, "application/sdp");
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
      if (res) got[i] = {res->status, res->body};
    });
  }
  // A body dripped a byte at a time runs into the whole request's deadline.
  std::pair<std::string, std::chrono::milliseconds> slow;
  attackers.emplace_back([&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto t0 = clock_type::now();
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      std::string head = "POST " + path +
                         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(offer_.size()) +
                         "\r\n\r\n";
      send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      std::thread drip([&] {
        for (char ch : offer_) {
          if (send(fd, &ch, 1, MSG_NOSIGNAL) <= 0) return;
          std::this_thread::sleep_for(100ms);
        }
      });
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) slow.first.append(buf, static_cast<size_t>(n));
      slow.second = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
      shutdown(fd, SHUT_RDWR);
      drip.join();
    }
    close(fd);
  });
  for (auto& t : attackers) t.join();
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(got[i].first, 400);
    EXPECT_EQ(got[i].second, rows[i].answer);
    EXPECT_LE(took[i], rows[i].within);
    std::printf("%s: %d in %lld ms\n", rows[i].name, got[i].first, static_cast<long long>(took[i].count()));
  }
  EXPECT_EQ(slow.first.substr(0, slow.first.find("\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_GE(slow.second, 9500ms);
  EXPECT_LE(slow.second, 12000ms);
  std::printf("dripped body: 400 in %lld ms\n", static_cast<long long>(slow.second.count()));
  EXPECT_EQ(sessions(), 1u);

  // The player went on all along: about 30 pictures a second, at most one
  // freeze (a machine with both cores busy can stall the player once on its
  // own; the unlimited offers caused two in the same time).
  json j = chromium.waitFor(0, decoded(before + 30));
  const double frames = number(chromium.last(0), "video", "framesDecoded") - before;
  std::printf("player decoded %.0f pictures in %.1f s of attack\n", frames, seconds);
  EXPECT_GE(frames, 20 * seconds);
  EXPECT_LE(number(chromium.last(0), "video", "freezeCount") - freezesBefore, 1);
  chromium.quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (!rtctest::enterTestNetwork(gNoNetwork) && gNoNetwork.empty()) gNoNetwork = "no test network";
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
