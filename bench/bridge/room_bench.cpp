// meetrelay in a real LiveKit room, one Chromium publisher (H.264, 720p):
// what meetrelay adds to the latency of the room's packets, and what it
// costs per relayed packet against the LiveKit server's own cost per
// forwarded packet, for 1, 4 and 16 players. Players of the room are LiveKit
// subscribers (our own client) that take the picture straight from the
// server; players of meetrelay are webrtcbin WHEP receivers. Both only take
// packets, so neither side decodes. Arrival times are read off loopback.
//
// Run as root (it makes its own network namespace): meetrelay_room_bench
// [seconds per round, 10] [players of each round, 1 4 16]. Prints figures only.
#include <dirent.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/rtc/receivers.h"
#include "bridge/livekit/room.h"
#include "bridge/tests/child.h"
#include "bridge/tests/fixture.h"
#include "tests/bridge_rtc/netns.h"
#include "tests/bridge_rtc/player.h"
#include "tests/meetrelay_room/livekit_kit.h"

namespace {

using namespace std::chrono_literals;
using namespace meetrelay;
using roomtest::json;
using testing_meetrelay::child;
using testing_meetrelay::childOptions;

// --- what crossed loopback ---

struct wire {
  // UDP source and destination ports of the packet.
  uint16_t from = 0, to = 0;
  // rtcp comes from the second byte falling in the RTCP packet-type range, and padding is the RTP
  // P bit. For RTCP, seq, ts, ssrc and payload stay zero.
  bool rtcp = false, padding = false;
  uint16_t seq = 0;
  uint32_t ts = 0, ssrc = 0;
  size_t payload = 0;  // after the RTP header and its extension (SRTP tag included)
  int64_t ns = 0;      // kernel time stamp
};

// Listens on loopback for IPv4 UDP packets whose first byte carries RTP version 2, keeping a wire
// record for each on a background thread. take() hands over what has been gathered so far.
class capture {
 public:
  bool start(std::string& why) {
    // SOCK_DGRAM on a packet socket delivers each frame without its link header, so the buffer
    // starts at the IP header.
    fd_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd_ < 0) {
      why = std::string("no packet socket: ") + std::strerror(errno);
      return false;
    }
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      why = std::string("packet socket not bound: ") + std::strerror(errno);
      return false;
    }
    // A 64 MiB receive buffer, forced past the system maximum, holds bursts while run() is busy.
    // Failures of either option are ignored; without time stamps, ns stays 0.
    int size = 64 << 20, on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // The thread starts only after the socket is bound and configured.
    thread_ = std::thread([this] { run(); });
    return true;
  }
  ~capture() {
    // run() polls with a 100 ms timeout, so it notices stop_ and the join returns within about
    // that time.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::vector<wire> take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Swaps in an empty vector, so each call returns only the packets since the previous call.
    return std::exchange(packets_, {});
  }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    // Room for the SCM_TIMESTAMPNS control message, aligned as cmsghdr requires.
    alignas(cmsghdr) char control[256];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_ll from{};
      iovec io{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd_, &msg, 0);
      // Loopback shows each packet twice, going out and coming in.
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      wire w;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec t;
          std::memcpy(&t, CMSG_DATA(c), sizeof t);
          w.ns = int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
        }
      }
      const uint8_t* b = buf.data();
      size_t len = static_cast<size_t>(n);
      // 28 bytes is a 20-byte IPv4 header plus the 8-byte UDP header. Other IP versions and
      // protocols are dropped.
      if (len < 28 || (b[0] >> 4) != 4 || b[9] != IPPROTO_UDP) continue;
      // IHL counts 32-bit words, so 5 gives 20 bytes; IP options make it longer.
      size_t ihl = size_t{b[0] & 0x0Fu} * 4;
      // The packet must also hold the 12-byte fixed RTP header after the UDP header.
      if (len < ihl + 8 + 12) continue;
      const uint8_t* u = b + ihl;
      const uint8_t* r = u + 8;
      size_t size = len - ihl - 8;
      if ((r[0] >> 6) != 2) continue;  // STUN and DTLS
      w.from = static_cast<uint16_t>(u[0] << 8 | u[1]);
      w.to = static_cast<uint16_t>(u[2] << 8 | u[3]);
      // Second bytes 192 to 223 are taken as RTCP packet types, the range that tells RTCP from RTP
      // on a shared port.
      w.rtcp = r[1] >= 192 && r[1] <= 223;
      if (!w.rtcp) {
        // The fixed header plus 4 bytes per CSRC. For example, first byte 0x90 has no CSRCs and
        // the X bit set, so the header is 12 bytes plus the extension.
        size_t header = 12 + 4 * size_t{r[0] & 0x0Fu};
        // With the X bit set, the extension adds its 4-byte head plus 4 times the 16-bit word
        // count at header+2. A count of 2 makes 12 + 4 + 8 = 24.
        if ((r[0] & 0x10) && size >= header + 4) header += 4 + 4 * size_t(r[header + 2] << 8 | r[header + 3]);
        // A header longer than the packet means it does not parse as RTP, so it is dropped.
        if (header > size) continue;
        w.padding = (r[0] & 0x20) != 0;
        w.seq = static_cast<uint16_t>(r[2] << 8 | r[3]);
        w.ts = uint32_t{r[4]} << 24 | uint32_t{r[5]} << 16 | uint32_t{r[6]} << 8 | r[7];
        w.ssrc = uint32_t{r[8]} << 24 | uint32_t{r[9]} << 16 | uint32_t{r[10]} << 8 | r[11];
        w.payload = size - header;
      }
      std::lock_guard<std::mutex> lock(mu_);
      packets_.push_back(w);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<wire> packets_;
};

// UDP ports a process holds, from its descriptors and the namespace's table.
std::set<uint16_t> udpPorts(pid_t pid) {
  // Descriptor links read socket:[inode]. substr drops the 8-character prefix and the closing
  // bracket, leaving the inode digits.
  std::set<std::string> inodes;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fds.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[64];
      // One byte of target is held back. readlink adds no terminator, so the string is built from
      // n.
      ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, static_cast<size_t>(n));
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  std::set<uint16_t> ports;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    // Skips the header line of each table.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string slot, local, remote, st, queues, tr, retr, uid, timeout, inode;
      // Fields are read in table order: the local address is hex address:port, and the inode is
      // the tenth field.
      s >> slot >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      if (inodes.count(inode))
        ports.insert(static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// Of every thread of a process, in ns: time on a CPU, and time runnable
// but waiting for one (what a loaded machine adds to each hand-over).
struct sched {
  int64_t cpu = 0, wait = 0;
  // The difference of two snapshots gives the time spent in a window.
  sched operator-(const sched& o) const { return {cpu - o.cpu, wait - o.wait}; }
};
sched schedOf(pid_t pid) {
  sched sum;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      // Skips . and .. (and any other name starting with a dot).
      if (e->d_name[0] == '.') continue;
      int64_t cpu = 0, wait = 0;
      // The first two numbers in schedstat are time on a CPU and time waiting on a run queue, both
      // in ns. An unreadable file leaves both at 0.
      std::ifstream(tasks + "/" + e->d_name + "/schedstat") >> cpu >> wait;
      sum.cpu += cpu;
      sum.wait += wait;
    }
    closedir(d);
  }
  return sum;
}

// --- matching the same picture packets in two streams ---

struct frame {
  // RTP time stamp shared by all the frame's packets.
  uint32_t ts;
  // Payload sizes and arrival times, in the same packet order.
  std::vector<size_t> sizes;
  std::vector<int64_t> ns;
};

// The picture frames of the busiest SSRC (the video), packets in sequence
// order, retransmissions and padding left out.
std::map<uint32_t, frame> framesOf(const std::vector<wire>& stream) {
  std::map<uint32_t, size_t> bytes;
  // The SSRC with the most payload bytes wins; on a tie, the first in map order is kept.
  for (const auto& w : stream) bytes[w.ssrc] += w.payload;
  uint32_t ssrc = 0;
  size_t most = 0;
  for (auto& [s, n] : bytes) {
    if (n > most) most = n, ssrc = s;
  }
  std::map<uint32_t, std::map<uint16_t, std::pair<size_t, int64_t>>> byTs;
  for (const auto& w : stream) {
    if (w.ssrc != ssrc || w.padding || w.payload == 0) continue;
    // Retransmissions repeat a sequence number, and emplace does not replace a key that is already
    // there.
    byTs[w.ts].emplace(w.seq, std::make_pair(w.payload, w.ns));  // the first arrival stays
  }
  std::map<uint32_t, frame> out;
  for (auto& [ts, packets] : byTs) {
    frame f{ts, {}, {}};
    // Sequence order across a wrap: a frame never spans more than half the space.
    std::vector<std::pair<uint16_t, std::pair<size_t, int64_t>>> v(packets.begin(), packets.end());
    // When a frame wraps, map order puts 0, 1 before 65534, 65535. The gap above 32768 shows the
    // wrap, and rotating to the first value at or above 32768 gives 65534, 65535, 0, 1.
    if (v.size() > 1 && v.back().first - v.front().first > 32768) {
      std::rotate(v.begin(), std::find_if(v.begin(), v.end(), [](auto& x) { return x.first >= 32768; }),
                  v.end());
    }
    for (auto& [seq, p] : v) f.sizes.push_back(p.first), f.ns.push_back(p.second);
    out[ts] = std::move(f);
  }
  return out;
}

// Arrival in `later` minus arrival in `first`, per packet of the same
// frame. Streams differ in SSRC, sequence and time-stamp offsets and may
// differ in their SRTP tag length; runs of consecutive packets with the same
// size steps and time-stamp steps find the offsets.
std::vector<double> delaysUs(const std::vector<wire>& first, const std::vector<wire>& later) {
  auto a = framesOf(first), b = framesOf(later);
  struct packet {
    uint32_t ts;
    long size;
  };
  // All packets of all frames in arrival order, each with its frame time stamp and size.
  auto flat = [](const std::map<uint32_t, frame>& frames) {
    std::vector<std::pair<int64_t, packet>> v;
    for (auto& [ts, f] : frames) {
      for (size_t i = 0; i < f.sizes.size(); ++i) v.push_back({f.ns[i], {ts, static_cast<long>(f.sizes[i])}});
    }
    std::sort(v.begin(), v.end(), [](auto& x, auto& y) { return x.first < y.first; });
    std::vector<packet> out;
    for (auto& [ns, p] : v) out.push_back(p);
    return out;
  };
  constexpr size_t kRun = 8;
  // A run's shape is the size and time-stamp differences of the 7 following packets from the
  // packet at position at. Differences cancel a constant time-stamp offset and a constant tag
  // length, so the same run has the same shape in both streams.
  auto key = [](const std::vector<packet>& v, size_t at) {
    std::vector<long> k;
    for (size_t i = 1; i < kRun; ++i) {
      k.push_back(v[at + i].size - v[at].size);
      // Casting through int32_t keeps a time-stamp step that crosses a wrap small and signed.
      k.push_back(static_cast<long>(static_cast<int32_t>(v[at + i].ts - v[at].ts)));
    }
    return k;
  };
  auto pa = flat(a), pb = flat(b);
  std::map<std::vector<long>, size_t> runs;  // key -> start in `pa`, or SIZE_MAX when not unique
  // A shape seen twice in the first stream does not say where it came from, so it is marked and
  // later ignored.
  for (size_t i = 0; i + kRun <= pa.size(); ++i) {
    auto [it, fresh] = runs.emplace(key(pa, i), i);
    if (!fresh) it->second = SIZE_MAX;
  }
  std::map<std::pair<uint32_t, long>, int> votes;
  for (size_t j = 0; j + kRun <= pb.size(); ++j) {
    auto it = runs.find(key(pb, j));
    if (it == runs.end() || it->second == SIZE_MAX) continue;
    // Each unique match votes for its time-stamp offset and size difference. The offset wraps as
    // uint32_t.
    ++votes[{pb[j].ts - pa[it->second].ts, pb[j].size - pa[it->second].size}];
  }
  if (votes.empty()) return {};
  // The pair with the most votes is taken as the streams' offsets. For example, if most runs agree
  // on an 8-byte size difference, only packets differing by 8 bytes are compared below.
  auto best =
      std::max_element(votes.begin(), votes.end(), [](auto& x, auto& y) { return x.second < y.second; });
  auto [offset, tag] = best->first;
  std::vector<double> out;
  for (auto& [ts, f] : b) {
    auto it = a.find(ts - offset);
    // Frames whose packet counts differ are skipped, so that packet i on each side can be taken as
    // the same packet.
    if (it == a.end() || it->second.sizes.size() != f.sizes.size()) continue;
    for (size_t i = 0; i < f.sizes.size(); ++i) {
      if (static_cast<long>(f.sizes[i]) - static_cast<long>(it->second.sizes[i]) != tag) continue;
      // Converts ns to us. The result is negative when the later stream's copy arrived first.
      out.push_back(static_cast<double>(f.ns[i] - it->second.ns[i]) / 1000.0);
    }
  }
  return out;
}

// Only the first field of /proc/loadavg, the one-minute average.
std::string loadAverage() {
  std::string one;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is p times the count, capped at the last element; e.g. p 0.99 of 200 values is index
  // 198. Empty input gives 0.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// --- players ---

// A subscriber of the room taking the publisher's picture straight from the server.
struct directPlayer {
  std::shared_ptr<livekit::room> room;
  // Shared so that the detached reader thread can keep counting after the player is gone.
  std::shared_ptr<std::atomic<size_t>> packets = std::make_shared<std::atomic<size_t>>(0);

  bool join(const roomtest::liveKitServer& server, const std::string& roomName, const std::string& identity,
            const std::string& publisher) {
    livekit::callbacks cb;
    cb.trackPublished = [publisher](auto pub, auto p) {
      // Subscribes only to the named publisher's video.
      if (p->identity() != publisher || pub->kind() != "video") return;
      if (rtc::error e = pub->setSubscribed(true)) std::printf("no subscription: %s\n", e.message().c_str());
    };
    cb.trackSubscribed = [count = packets](std::shared_ptr<remoteTrack> t, auto, auto) {
      // The reader thread runs detached and counts each read. It stops once read's result tests
      // true.
      std::thread([t, count] {
        std::vector<uint8_t> buffer(1500);
        size_t length;
        while (!t->read(buffer, length)) ++*count;
      }).detach();
    };
    rtc::error err;
    room = livekit::room::connect(server.url(), server.token(identity, roomName, false), cb, false, err);
    if (!room) std::printf("direct player %s: %s\n", identity.c_str(), err.message().c_str());
    return room != nullptr;
  }
  ~directPlayer() {
    // Leaves the room on destruction, if connect succeeded.
    if (room) room->leave(livekit::reason::clientInitiated);
  }
};

json joinOp() {
  return {{"op", "join"},
          {"link", "http://127.0.0.1/meet/live-" + testing_meetrelay::kCodeMark},
          {"password", testing_meetrelay::kPassword},
          {"name", "Studio"}};
}

// The next event other than a repeated participant list.
json nextChange(child& c) {
  // Each wait lasts up to 20 s. A null json means no such event came in time.
  for (auto e = c.nextEvent(20s); e; e = c.nextEvent(20s)) {
    if (e->value("event", "") != "participants") return *e;
  }
  return json();
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct setup {
  roomtest::liveKitServer server;
  roomtest::publishers publishers;
  testing_meetrelay::meetingServer meeting;
  std::unique_ptr<child> relay;
  std::string room = "bench";
  httplib::Server forwarder;  // the light players post to /whep; meetrelay's path holds its token
  std::thread forwarding;
  int forwarderPort = 0;
  capture wire;
  std::vector<std::string> rows;  // for bench/table.sh, printed last

  // The forwarder thread blocks in listen until stop, and a joinable std::thread must be joined
  // before it is destroyed.
  ~setup() {
    forwarder.stop();
    if (forwarding.joinable()) forwarding.join();
  }
};

// Milliseconds from sending the select to the first event other than a participant list.
json select(child& relay, double& ms) {
  auto t0 = std::chrono::steady_clock::now();
  relay.send(json{{"op", "select"}, {"identity", "cam-1"}}.dump());
  json e = nextChange(relay);
  ms = msSince(t0);
  return e;
}

void measure(setup& s, int players, double seconds) {
  // Selecting again ends the sessions of the round before.
  double ms = 0;
  json again = select(*s.relay, ms);
  if (again.value("event", "") != "selected") {
    std::printf("players %d: no selection: %s\n", players, again.dump().c_str());
    return;
  }
  std::vector<std::unique_ptr<directPlayer>> direct;
  for (int i = 0; i < players; ++i) {
    direct.push_back(std::make_unique<directPlayer>());
    // A failed join ends the round; the players made so far leave as the vector goes out of scope.
    if (!direct.back()->join(s.server, s.room, "direct-" + std::to_string(i), "cam-1")) return;
  }
  int input = -1;
  // Starts the WHEP players against the forwarder. startReceivers fills input, which the reaper
  // closes before waiting for the process.
  pid_t receivers = rtcbench::startReceivers(players, s.forwarderPort, input);
  if (receivers < 0) {
    std::printf("players %d: no WHEP players\n", players);
    return;
  }
  // Closes the players' input and waits for their process on every return from here on.
  struct reap {
    pid_t pid;
    int fd;
    ~reap() {
      close(fd);
      int status;
      waitpid(pid, &status, 0);
    }
  } reaper{receivers, input};
  // Every player has its picture, and a key frame went round, before counting.
  for (int i = 0; i < 300; ++i) {
    bool all = true;
    for (auto& d : direct) all = all && *d->packets > 100;
    if (all) break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(4s);

  const int serverPort = s.server.rtcPort();
  // Read after the players connected, so the ports of this round's sessions are included.
  std::set<uint16_t> relayPorts = udpPorts(s.relay->pid());
  // Drops everything captured before the window.
  s.wire.take();
  // A profiler attached to meetrelay now sees the window the figures cover.
  std::printf("players %2d: measuring %.0f s from load average %s\n", players, seconds,
              loadAverage().c_str());
  std::fflush(stdout);
  sched server0 = schedOf(s.server.pid()), relay0 = schedOf(s.relay->pid());
  auto t0 = std::chrono::steady_clock::now();
  // CPU and wait times are the schedstat differences across this sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  sched serverSched = schedOf(s.server.pid()) - server0, relaySched = schedOf(s.relay->pid()) - relay0;
  int64_t serverCpu = serverSched.cpu, relayCpu = relaySched.cpu;
  double wall = msSince(t0) / 1000.0;
  std::this_thread::sleep_for(200ms);  // the last packets of the window reach the capture
  auto packets = s.wire.take();

  // Streams by destination: from the server to meetrelay and to the direct
  // players; from meetrelay to its players.
  std::map<uint16_t, std::vector<wire>> fromServer, fromRelay;
  std::vector<wire> published;  // what the publisher sent the server
  size_t serverIn = 0, serverOut = 0, relayIn = 0, relayOut = 0;
  for (const auto& w : packets) {
    if (w.rtcp) continue;
    // Packets sent to the server's RTC port; those not from meetrelay are the publisher's.
    if (w.to == serverPort) {
      ++serverIn;
      if (!relayPorts.count(w.from)) published.push_back(w);
    }
    // Packets from the server, grouped by destination port. Those that reach meetrelay are what it
    // relays.
    if (w.from == serverPort) {
      ++serverOut;
      fromServer[w.to].push_back(w);
      if (relayPorts.count(w.to)) ++relayIn;
    } else if (relayPorts.count(w.from) && w.to != serverPort) {
      ++relayOut;
      fromRelay[w.to].push_back(w);
    }
  }
  std::vector<wire> relayed;
  // Pointers into fromServer, which is not changed after this point.
  std::vector<std::vector<wire>*> directStreams;
  for (auto& [port, v] : fromServer) {
    if (relayPorts.count(port)) {
      relayed.insert(relayed.end(), v.begin(), v.end());
    } else {
      directStreams.push_back(&v);
    }
  }
  // The server's own hop for the same packets, publisher to direct player:
  // the same machine's reference for a relay's tail.
  std::vector<double> added, hop, serverHop;
  // For each direct player, the delay from publisher to player.
  for (auto* d : directStreams) {
    auto h = delaysUs(published, *d);
    serverHop.insert(serverHop.end(), h.begin(), h.end());
  }
  size_t i = 0;
  for (auto& [port, v] : fromRelay) {
    // Each meetrelay player is compared with a direct player chosen in turn. With 4 relay players
    // and 2 direct ones, each direct player is used twice.
    auto d = directStreams.empty() ? std::vector<double>()
                                   : delaysUs(*directStreams[i++ % directStreams.size()], v);
    added.insert(added.end(), d.begin(), d.end());
    // meetrelay's own hop: the server-to-meetrelay packets against the same packets leaving for
    // this player.
    auto h = delaysUs(relayed, v);
    hop.insert(hop.end(), h.begin(), h.end());
  }
  // Microseconds per packet; e.g. 2e9 ns over 100000 packets gives 20 us. With no packets it gives
  // 0.
  auto us = [](int64_t ns, size_t n) {
    return n ? static_cast<double>(ns) / 1000.0 / static_cast<double>(n) : 0.0;
  };
  // CPU time is divided by packets sent, so the units compared are a relayed packet and a
  // forwarded packet.
  double relayPer = us(relayCpu, relayOut), serverPer = us(serverCpu, serverOut);
  // CPU share is ns / 1e9 / wall seconds times 100, e.g. 1.5e9 ns over 10 s is 15% of a core.
  std::printf(
      "players %2d: %zu + %zu players got packets; server %zu packets in, %zu out (%.0f/s), CPU %.1f%% of a "
      "core, %.1f us per forwarded packet; meetrelay %zu in, %zu out (%.0f/s), CPU %.1f%% of a core, %.1f us "
      "per "
      "relayed packet = %.2fx the server's\n",
      players, directStreams.size(), fromRelay.size(), serverIn, serverOut,
      static_cast<double>(serverOut) / wall, 100.0 * static_cast<double>(serverCpu) / 1e9 / wall, serverPer,
      relayIn, relayOut, static_cast<double>(relayOut) / wall,
      100.0 * static_cast<double>(relayCpu) / 1e9 / wall, relayPer,
      serverPer > 0 ? relayPer / serverPer : 0.0);
  std::printf(
      "            added latency, meetrelay's player against a direct player: median %.0f us, p99 %.0f us "
      "(%zu packets); meetrelay's own hop (in -> out): median %.0f us, p99 %.0f us; the server's own hop "
      "(publisher -> direct player): median %.0f us, p99 %.0f us (%zu packets)\n",
      percentile(added, 0.5), percentile(added, 0.99), added.size(), percentile(hop, 0.5),
      percentile(hop, 0.99), percentile(serverHop, 0.5), percentile(serverHop, 0.99), serverHop.size());
  std::printf(
      "            waiting for a CPU while runnable, per packet sent: meetrelay %.1f us, server %.1f us; "
      "load "
      "average %s\n",
      us(relaySched.wait, relayOut), us(serverSched.wait, serverOut), loadAverage().c_str());
  // snprintf cuts a longer row to fit the buffer.
  char row[640];
  std::snprintf(
      row, sizeof row,
      "| meetrelay in a LiveKit room, %d players, against direct room players | added latency median "
      "%.2f ms, p99 %.2f ms (the server's own hop p99 %.2f ms); CPU per relayed packet %.0f us = %.2fx the "
      "server's per forwarded packet (%.0f us) |",
      players, percentile(added, 0.5) / 1000, percentile(added, 0.99) / 1000,
      percentile(serverHop, 0.99) / 1000, relayPer, serverPer > 0 ? relayPer / serverPer : 0.0, serverPer);
  // Rows are printed together at the end of main.
  s.rows.push_back(row);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // With exactly three arguments and --receivers first, the process only runs the receivers, with
  // the count from argv[2] and the port from argv[3].
  if (argc == 4 && std::string(argv[1]) == "--receivers") {
    return rtcbench::runReceivers(std::atoi(argv[2]), "127.0.0.1", std::atoi(argv[3]));
  }
  // The first argument is seconds per round; atof of a non-number gives 0.
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::string why;
  // Moves into its own network namespace. Failure counts as skipped, with exit status 0.
  if (!rtctest::enterTestNetwork(why)) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  setup s;
  if (!s.server.start(why)) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  // Without the capture no figure can be computed, so this is a failure with status 1.
  if (!s.wire.start(why)) {
    std::printf("no capture: %s\n", why.c_str());
    return 1;
  }
  s.publishers.width = 1280;
  s.publishers.height = 720;
  if (!s.publishers.open("cam-1", s.server.url(), s.server.token("cam-1", s.room, true), "h264", false,
                         why)) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  // Waits until the publisher reports more than 10 video packets sent, so the room has a picture
  // before meetrelay joins.
  if (s.publishers
          .waitFor("cam-1", [](const json& j) { return rtctest::number(j, "video", "packetsSent") > 10; })
          .is_null()) {
    std::printf("the publisher never sent: %s\n", s.publishers.last("cam-1").dump().c_str());
    return 1;
  }
  // The meeting server hands out a room token for meetrelay, which is passed to addSecret before
  // being returned.
  s.meeting.setLiveRoom(s.server.url(), [&s] {
    std::string t = s.server.token("meetrelay", s.room, false);
    testing_meetrelay::addSecret(t);
    return t;
  });
  // meetrelay is pointed at the local meeting server through PELKO_API_URL.
  s.relay = std::make_unique<child>(childOptions{.env = {"PELKO_API_URL=" + s.meeting.base()}});
  if (!s.relay->readListening()) {
    std::printf("meetrelay did not start\n");
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  s.relay->send(joinOp().dump());
  json e;
  // Access events may come before the result; they are skipped, and the join time includes them.
  for (e = nextChange(*s.relay); !e.is_null() && e.value("event", "") == "access"; e = nextChange(*s.relay)) {
  }
  double joinMs = msSince(t0);
  if (e.value("event", "") != "joined") {
    std::printf("no join: %s\n", e.dump().c_str());
    return 1;
  }
  double selectMs = 0;
  e = select(*s.relay, selectMs);
  // A selection other than H.264 ends the run, since the publisher was opened with h264.
  if (e.value("event", "") != "selected" || e.value("codec", "") != "h264") {
    std::printf("no selection: %s\n", e.dump().c_str());
    return 1;
  }
  std::printf(
      "join -> joined %.1f ms (access grant from a local meeting server included); select -> selected %.1f "
      "ms "
      "(500 ms of it the announcement's wait)\n",
      joinMs, selectMs);
  // Players post to /whep here, and the offer goes on to meetrelay's WHEP path. A missing answer
  // becomes 502.
  s.forwarder.Post("/whep", [&s](const httplib::Request& req, httplib::Response& res) {
    httplib::Client c("127.0.0.1", s.relay->port());
    // A 30 s read timeout covers meetrelay's time to answer.
    c.set_read_timeout(30);
    auto r = c.Post(s.relay->whepPath(), req.body, "application/sdp");
    res.status = r ? r->status : 502;
    if (r) res.set_content(r->body, "application/sdp");
  });
  s.forwarderPort = s.forwarder.bind_to_any_port("127.0.0.1");
  s.forwarding = std::thread([&s] { s.forwarder.listen_after_bind(); });
  char row[256];
  std::snprintf(row, sizeof row, "| meetrelay: join -> joined, select -> selected | %.0f ms, %.0f ms |",
                joinMs, selectMs);
  s.rows.push_back(row);
  std::vector<int> rounds;
  // The remaining arguments are player counts, one per round, defaulting to 1, 4 and 16.
  for (int i = 2; i < argc; ++i) rounds.push_back(std::atoi(argv[i]));
  if (rounds.empty()) rounds = {1, 4, 16};
  for (int n : rounds) measure(s, n, seconds);
  for (auto& r : s.rows) std::printf("%s\n", r.c_str());
  // Closes meetrelay's input, then waits up to 5 s for it to exit.
  s.relay->closeInput();
  s.relay->waitExit(5s);
  // meetrelay's own lines, for a run that went wrong.
  for (auto& l : s.relay->stderrLines()) std::fprintf(stderr, "meetrelay: %s\n", l.c_str());
  return 0;
}
