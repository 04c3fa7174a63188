/*
 * Records the UDP traffic on the loopback interface for tests, using a Linux packet socket read by
 * a background thread. start opens and binds the socket, then launches the thread. For each
 * incoming IPv4/UDP datagram whose payload begins with version-2 RTP bits, the thread parses the
 * RTP or RTCP header into a wirePacket. It appends that packet to packets_ under mu_. from and
 * clear read or reset that list under the same lock while capture runs. stop, also run by the
 * destructor, ends the thread before closing the socket.
 */
#include "tests/bridge_rtc/capture.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace rtctest {

capture::~capture() {
  stop();
}

bool capture::start(std::string& why) {
  // With SOCK_DGRAM the kernel strips the link-layer header, so each read starts at the IP header
  // that the parser indexes from b[0].
  fd_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  if (fd_ < 0) {
    why = std::string("no packet socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_IP);
  // if_nametoindex returns 0 when the name is unknown, and an ifindex of 0 binds to every
  // interface.
  at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
  if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    why = std::string("packet socket not bound to lo: ") + std::strerror(errno);
    close(fd_);
    fd_ = -1;
    return false;
  }
  // This asks for a 32 MiB receive buffer (32 << 20 = 33554432 bytes). Neither setsockopt result
  // is checked. If timestamps are refused, stamp stays 0 for every packet.
  int size = 32 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  thread_ = std::thread([this] {
    std::vector<uint8_t> buf(65536);
    alignas(cmsghdr) char control[256];
    while (!stop_) {
      timespec cpu;
      // The thread's own CPU time is published on every pass, including idle ones, so it is at
      // most about one 100 ms poll timeout old.
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      cpuNs_ = int64_t{cpu.tv_sec} * 1000000000 + cpu.tv_nsec;
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms timeout bounds how long stop waits for the loop to notice stop_.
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
      int64_t stamp = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec t;
          std::memcpy(&t, CMSG_DATA(c), sizeof t);
          stamp = int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
        }
      }
      // Loopback shows each packet twice, once going out and once coming in.
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      const uint8_t* b = buf.data();
      // Twenty-eight bytes is the smallest IPv4 header (20) plus the UDP header (8). Byte 9 is the
      // protocol field.
      if (static_cast<size_t>(n) < 28 || (b[0] >> 4) != 4 || b[9] != IPPROTO_UDP) continue;
      // The header length is the low nibble counted in 4-byte words; for example, 0x45 gives 5 × 4
      // = 20.
      size_t ihl = size_t{b[0] & 0x0Fu} * 4;
      // This requires room for the 12-byte fixed RTP header, for example 20 + 8 + 12 = 40 bytes
      // with no IP options.
      if (static_cast<size_t>(n) < ihl + 8 + 12) continue;
      const uint8_t* u = b + ihl;
      const uint8_t* r = u + 8;
      // The payload size is taken from the captured length, not from the UDP length field, and it
      // includes the RTP or RTCP header.
      size_t payload = static_cast<size_t>(n) - ihl - 8;
      if ((r[0] >> 6) != 2) continue;  // STUN and DTLS start otherwise
      wirePacket w;
      w.from = static_cast<uint16_t>(u[0] << 8 | u[1]);
      w.to = static_cast<uint16_t>(u[2] << 8 | u[3]);
      w.size = payload;
      w.wallNs = stamp;
      uint8_t type = r[1];
      // A second byte of 192 to 223 is read as an RTCP packet type, so it keeps all 8 bits instead
      // of masking off the marker.
      w.rtcp = type >= 192 && type <= 223;
      if (w.rtcp) {
        w.payloadType = type;
        // For RTCP, the sender SSRC follows the 4-byte common header.
        w.ssrc = static_cast<uint32_t>(r[4]) << 24 | r[5] << 16 | r[6] << 8 | r[7];
      } else {
        w.extension = (r[0] & 0x10) != 0;
        w.marker = (r[1] & 0x80) != 0;
        w.payloadType = r[1] & 0x7F;
        w.sequenceNumber = static_cast<uint16_t>(r[2] << 8 | r[3]);
        w.timestamp = static_cast<uint32_t>(r[4]) << 24 | r[5] << 16 | r[6] << 8 | r[7];
        w.ssrc = static_cast<uint32_t>(r[8]) << 24 | r[9] << 16 | r[10] << 8 | r[11];
      }
      std::lock_guard<std::mutex> lock(mu_);
      packets_.push_back(w);
    }
  });
  return true;
}

// Joining before close keeps the thread from polling a closed descriptor. A second call, such as
// the one from the destructor, finds nothing joinable and fd_ at -1, so it does nothing.
void capture::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void capture::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  packets_.clear();
}

// The port is compared in host byte order, since the parser assembled it from network-order bytes.
// Copies are returned so the caller's vector is unaffected by later captures.
std::vector<wirePacket> capture::from(uint16_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<wirePacket> out;
  for (const auto& p : packets_) {
    if (p.from == port) out.push_back(p);
  }
  return out;
}

}  // namespace rtctest
