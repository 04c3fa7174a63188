#pragma once
// RTP and RTCP as they cross the loopback interface, read from a packet
// socket: what really left the facade. SRTP keeps the RTP header in the clear.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtctest {

struct wirePacket {
  uint16_t from = 0, to = 0;  // UDP ports
  bool rtcp = false;
  bool extension = false;
  bool marker = false;
  uint8_t payloadType = 0;  // RTCP: the packet type
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  size_t size = 0;
  int64_t wallNs = 0;  // when it crossed loopback (kernel time stamp, CLOCK_REALTIME)
};

class capture {
 public:
  capture() = default;
  ~capture();
  bool start(std::string& why);
  void stop();
  // Packets sent from `port` on 127.0.0.1 so far.
  std::vector<wirePacket> from(uint16_t port);
  void clear();
  // CPU time the capture thread used, in nanoseconds.
  int64_t cpuNs() const { return cpuNs_.load(); }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> cpuNs_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<wirePacket> packets_;
};

}  // namespace rtctest
