#pragma once
// The forward source in the room's place: its packets arrive through remote
// tracks, its sender reports through the bridge's callback, and key-frame
// requests go back to its encoder, as the room client will hand them over.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/forward.h"
#include "bridge/forward_source/source.h"

namespace rtctest {

class queuedTrack;

class standIn {
 public:
  // Starts the source; `error` is set when it cannot.
  explicit standIn(meetrelay::bridge& b, meetrelay::feed::options o = {});
  ~standIn();

  // Makes a forward of the kind as track subscription does: a local track
  // with the remote codec, recorded in `tracks`, its relay on a task of its
  // own, and the source's reports passed to senderReport.
  std::shared_ptr<meetrelay::forward> subscribe(meetrelay::rtc::mediaKind kind);
  // Ends the remote track of the kind, as an unsubscription does.
  void end(meetrelay::rtc::mediaKind kind);

  std::atomic<bool> passReports{true};  // false: the room's reports stop reaching the bridge
  std::string error;
  std::unique_ptr<meetrelay::feed::source> source;
  std::map<uint32_t, std::set<std::pair<uint16_t, uint32_t>>> sent;  // (seq, ts) by source SSRC, under mu
  bool sawExtensions = false;                                        // under mu
  std::vector<meetrelay::rtc::senderReport> reports;                 // every report passed on, under mu
  std::mutex mu;

 private:
  meetrelay::bridge& b_;
  std::map<meetrelay::rtc::mediaKind, std::shared_ptr<queuedTrack>> remote_;
  std::map<meetrelay::rtc::mediaKind, std::shared_ptr<meetrelay::forward>> forwards_;
  std::map<meetrelay::rtc::mediaKind, uint32_t> ssrc_;  // of the source's packets, under mu
};

}  // namespace rtctest
