#pragma once
// Sessions made as the WHEP endpoint makes them, fed by the forward source
// through a relay like the bridge's, for Chromium players.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bridge/forward_source/source.h"
#include "bridge/rtc/rtc.h"
#include "tests/bridge_rtc/player.h"

namespace rtctest {

using meetrelay::rtc::mediaKind;

// NTP time of a sender report in milliseconds since 1970, as Chromium shows it.
double ntpToUnixMs(uint64_t ntp);

// One WHEP session.
struct session {
  std::shared_ptr<meetrelay::rtc::peerConnection> pc;
  std::map<mediaKind, std::shared_ptr<meetrelay::rtc::rtpSender>> senders;
  std::vector<std::thread> feedback;
  std::atomic<int> pli{0}, fir{0}, nack{0}, receiverReports{0};
  std::atomic<bool> connected{false};
  uint16_t port = 0;  // the port of our candidate

  uint32_t ssrc(mediaKind kind) const;
  ~session();
};

class harness {
 public:
  // With `live`, the forward source runs and feeds the tracks; without it
  // the caller writes with relay().
  explicit harness(meetrelay::feed::options o = {}, bool live = true);
  ~harness();

  // Takes the header extensions off and writes the packet to the track.
  void relay(mediaKind kind, std::span<const uint8_t> bytes);

  std::string error;  // set when the source or a track could not be made
  std::unique_ptr<meetrelay::feed::source> source;
  std::map<mediaKind, std::shared_ptr<meetrelay::rtc::localTrack>> tracks;
  player chromium;
  std::atomic<bool> sawExtensions{false};
  std::atomic<bool> relayReports{false};
  std::atomic<bool> keepLog{true};  // record what was relayed in `sent`

  std::mutex mu;
  std::vector<std::unique_ptr<session>> sessions;
  std::vector<std::string> answers;
  std::map<uint32_t, std::vector<std::pair<uint16_t, uint32_t>>> sent;  // by source SSRC: (seq, ts)
  std::map<mediaKind, meetrelay::rtc::senderReport> lastReport;
  std::vector<meetrelay::rtc::senderReport> reports;  // every report of the source

  session& at(size_t i);
  size_t count();
  size_t sentCount(uint32_t ssrc);

 private:
  void report(mediaKind kind, std::span<const uint8_t> bytes);
  int accept(const std::string& offer, std::string& body);
  meetrelay::rtc::error open(session& s);
  void feedback(session& s, mediaKind kind, meetrelay::rtc::rtpSender& sender);
};

}  // namespace rtctest
