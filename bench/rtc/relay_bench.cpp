// Relaying a 1080p60 H.264 stream of about 6 Mbit/s through the facade to
// Chromium players: CPU time of this process per relayed packet and the time
// from the write to the packet crossing loopback, for 1, 4 and 16 sessions;
// then set-up (POST to 201) and first decoded picture in Chromium.
//
// Run as root (it makes its own network namespace). Prints figures only.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "bench/rtc/receivers.h"
#include "tests/bridge_rtc/capture.h"
#include "tests/bridge_rtc/harness.h"
#include "tests/bridge_rtc/netns.h"

namespace {

using namespace meetrelay;
using rtctest::json;
using rtctest::number;

int64_t clockNs(clockid_t id) {
  timespec t;
  clock_gettime(id, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

feed::options stream() {
  feed::options o;
  o.pattern = "snow";  // detail in every frame keeps the encoder at its rate
  o.width = 1920;
  o.height = 1080;
  o.fps = 60;
  o.videoKbps = 6000;
  o.keyFrameSeconds = 2;
  o.audio = false;
  return o;
}

struct recorded {
  int64_t at;  // ns after the first packet: media time of its frame plus its place in the frame
  std::vector<uint8_t> bytes;
};

// The encoder may fall behind real time on a loaded machine; the packets'
// RTP timestamps keep the 60 frames a second, and each packet keeps its
// distance from the first packet of its frame.
std::vector<recorded> record(double seconds) {
  std::mutex mu;
  std::vector<recorded> out;
  int64_t frameArrival = 0;
  uint32_t firstTs = 0, frameTs = 0;
  rtc::error err;
  auto source = feed::source::start(
      stream(),
      [&](rtc::mediaKind, std::span<const uint8_t> b) {
        rtc::rtpPacket p;
        if (rtc::parseRTP(b, p)) return;
        int64_t now = clockNs(CLOCK_MONOTONIC);
        std::lock_guard<std::mutex> lock(mu);
        if (out.empty()) firstTs = frameTs = p.header.timestamp, frameArrival = now;
        if (p.header.timestamp != frameTs) frameTs = p.header.timestamp, frameArrival = now;
        int64_t media = static_cast<int64_t>(p.header.timestamp - firstTs) * 1000000000 / 90000;
        int64_t inFrame = std::min<int64_t>(now - frameArrival, 16'000'000);
        out.push_back({media + inFrame, {b.begin(), b.end()}});
      },
      nullptr, err);
  if (err) {
    std::fprintf(stderr, "no source: %s\n", err.message().c_str());
    return {};
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  source->stop();
  std::sort(out.begin(), out.end(), [](const recorded& x, const recorded& y) { return x.at < y.at; });
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Plays the recording at its own pace, sequence numbers and timestamps
// going on across repeats and across calls, as one endless stream.
struct player {
  const std::vector<recorded>& packets;
  rtctest::harness& h;
  std::map<uint16_t, int64_t> written;  // sequence number -> wall ns of the write
  int64_t cpuNs = 0;                    // this thread's CPU inside writeRTP
  size_t count = 0;
  size_t next = 0;     // index of the next packet
  uint32_t cycle = 0;  // repeats so far

  void play(int64_t duration, bool log) {
    int64_t span = packets.back().at + 16'666'667;
    rtc::rtpPacket first, last;
    rtc::parseRTP(packets.front().bytes, first);
    rtc::parseRTP(packets.back().bytes, last);
    uint32_t tsSpan = last.header.timestamp - first.header.timestamp + 1500;
    int64_t start = clockNs(CLOCK_MONOTONIC);
    int64_t origin = cycle * span + packets[next].at;  // stream time at `start`
    for (;;) {
      int64_t due = start + cycle * span + packets[next].at - origin;
      if (due - start > duration) return;
      int64_t now = clockNs(CLOCK_MONOTONIC);
      if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
      std::vector<uint8_t> b = packets[next].bytes;
      rtc::rtpPacket p;
      if (!rtc::parseRTP(b, p)) {
        p.header.sequenceNumber = static_cast<uint16_t>(p.header.sequenceNumber + cycle * packets.size());
        p.header.timestamp += cycle * tsSpan;
        p.header.extension = false;
        p.header.extensions.clear();
        int64_t cpu = clockNs(CLOCK_THREAD_CPUTIME_ID);
        int64_t wall = clockNs(CLOCK_REALTIME);
        h.tracks.at(rtc::mediaKind::video)->writeRTP(p);
        cpuNs += clockNs(CLOCK_THREAD_CPUTIME_ID) - cpu;
        if (log) written[p.header.sequenceNumber] = wall;
        ++count;
      }
      if (++next == packets.size()) next = 0, ++cycle;
    }
  }
};

bool allConnected(rtctest::harness& h, size_t n) {
  if (h.count() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!h.at(i).connected) return false;
  }
  return true;
}

// With `chromium`, the players are Chromium's (each decodes its stream);
// otherwise webrtcbin receivers in a child process that only take packets.
void relayRun(const std::vector<recorded>& packets, int sessions, bool chromium) {
  rtctest::harness h(stream(), false);
  h.keepLog = false;
  std::string why;
  int input = -1;
  pid_t child = -1;
  if (chromium) {
    if (!h.chromium.launch(sessions, why, false)) {
      std::printf("sessions %d: %s\n", sessions, why.c_str());
      return;
    }
  } else {
    child = rtcbench::startReceivers(sessions, h.chromium.port(), input);
    if (child < 0) {
      std::printf("sessions %d: no receivers\n", sessions);
      return;
    }
  }
  struct reap {
    pid_t pid;
    int fd;
    ~reap() {
      if (fd >= 0) close(fd);
      if (pid > 0) {
        int status;
        waitpid(pid, &status, 0);
      }
    }
  } reaper{child, input};
  // Packets flow while the players connect, as they would from a room.
  std::atomic<bool> warm{true};
  player p{packets, h, {}, 0, 0, 0, 0};
  std::thread warmer([&] {
    while (warm) p.play(200'000'000, false);
  });
  for (int i = 0; i < 600 && !allConnected(h, static_cast<size_t>(sessions)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  warm = false;
  warmer.join();
  if (!allConnected(h, static_cast<size_t>(sessions))) {
    std::printf("sessions %d: only %zu connected\n", sessions, h.count());
    return;
  }
  rtctest::capture wire;
  if (!wire.start(why)) {
    std::printf("no capture: %s\n", why.c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.count = 0;
  p.cpuNs = 0;
  int64_t captureCpu = wire.cpuNs();
  int64_t processCpu = clockNs(CLOCK_PROCESS_CPUTIME_ID);
  int64_t wall = clockNs(CLOCK_MONOTONIC);
  p.play(8'000'000'000, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int64_t spent = clockNs(CLOCK_PROCESS_CPUTIME_ID) - processCpu - (wire.cpuNs() - captureCpu);
  double seconds = static_cast<double>(clockNs(CLOCK_MONOTONIC) - wall) / 1e9;
  wire.stop();

  std::vector<double> latency;
  size_t expected = 0, missing = 0;
  for (size_t i = 0; i < static_cast<size_t>(sessions); ++i) {
    rtctest::session& s = h.at(i);
    uint32_t ssrc = s.ssrc(rtc::mediaKind::video);
    std::map<uint16_t, int64_t> seen;
    for (const auto& w : wire.from(s.port)) {
      if (!w.rtcp && w.ssrc == ssrc && !seen.count(w.sequenceNumber)) seen[w.sequenceNumber] = w.wallNs;
    }
    for (const auto& [seq, at] : p.written) {
      ++expected;
      auto it = seen.find(seq);
      if (it == seen.end()) {
        ++missing;
        continue;
      }
      latency.push_back(static_cast<double>(it->second - at) / 1000.0);
    }
  }
  double inRate = static_cast<double>(p.count) / seconds;
  std::printf(
      "%s sessions %2d: %zu packets in (%.0f/s), CPU %.1f us per packet in, %.1f us per packet out "
      "(writeRTP itself %.1f us), process CPU %.0f%% of a core; added latency median %.0f us, p99 %.0f us; "
      "%zu of %zu not seen on the wire\n",
      chromium ? "Chromium" : "webrtcbin", sessions, p.count, inRate,
      static_cast<double>(spent) / 1000.0 / static_cast<double>(p.count),
      static_cast<double>(spent) / 1000.0 / static_cast<double>(p.count) / sessions,
      static_cast<double>(p.cpuNs) / 1000.0 / static_cast<double>(p.count),
      100.0 * static_cast<double>(spent) / 1e9 / seconds, percentile(latency, 0.5), percentile(latency, 0.99),
      missing, expected);
  if (chromium) {
    json j = h.chromium.last(0);
    std::printf("             player 0 decoded %.0f frames, %.0f packets lost\n",
                number(j, "video", "framesDecoded"), number(j, "video", "packetsLost"));
  }
  std::fflush(stdout);
}

void startRun(int runs) {
  std::vector<double> setup, first;
  for (int i = 0; i < runs; ++i) {
    rtctest::harness h(stream(), true);
    h.keepLog = false;
    std::string why;
    if (!h.chromium.launch(1, why)) {
      std::printf("start: %s\n", why.c_str());
      return;
    }
    json j = h.chromium.waitFor(
        0, [](const json& j) { return !j["firstFrameMs"].is_null() && number(j, "firstFrameMs") > 0; },
        std::chrono::seconds(60));
    if (j.is_null()) {
      std::printf("start: no picture\n");
      return;
    }
    setup.push_back(number(j, "setupMs"));
    first.push_back(number(j, "firstFrameMs"));
  }
  std::printf(
      "set-up (POST to 201) median %.0f ms, max %.0f ms; first decoded picture after the POST median %.0f "
      "ms, "
      "max %.0f ms (%d runs, 1080p60, key frame on the player's request)\n",
      percentile(setup, 0.5), percentile(setup, 1.0), percentile(first, 0.5), percentile(first, 1.0), runs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--receivers") {
    return rtcbench::runReceivers(std::atoi(argv[2]), "127.0.0.1", std::atoi(argv[3]));
  }
  std::string why;
  if (!rtctest::enterTestNetwork(why)) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  auto packets = record(6.0);
  if (packets.size() < 100) {
    std::printf("the source sent %zu packets\n", packets.size());
    return 1;
  }
  double bytes = 0;
  for (const auto& r : packets) bytes += static_cast<double>(r.bytes.size());
  double seconds = static_cast<double>(packets.back().at) / 1e9;
  std::printf(
      "stream: 1920x1080 at 60 fps, H.264, %zu packets in %.1f s of media, %.2f Mbit/s, %.0f packets/s\n",
      packets.size(), seconds, bytes * 8 / seconds / 1e6, static_cast<double>(packets.size()) / seconds);
  if (getenv("RTC_ONE")) {
    relayRun(packets, 1, false);
    return 0;
  }
  for (int n : {1, 4, 16}) relayRun(packets, n, false);
  for (int n : {1, 4}) relayRun(packets, n, true);
  startRun(3);
  return 0;
}
