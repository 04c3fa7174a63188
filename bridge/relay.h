#pragma once
// The packet path: the room's RTP to every session, and the room's sender
// reports rewritten for each session's own streams.
#include <map>
#include <memory>
#include <optional>

#include "bridge/bridge.h"
#include "bridge/forward.h"

namespace meetrelay {

// Copies the forward's packets to its local track until the remote track
// ends; runs on a task of its own.
void relay(bridge& b, std::shared_ptr<forward> f);

// The report with the sender's SSRC and no reception blocks; none without a
// sender or an encoding.
std::optional<rtc::senderReport> reportFor(const rtc::senderReport& report, const rtc::rtpSender* sender);

// A sender report of the room for the forward's remote track.
void senderReport(bridge& b, const std::shared_ptr<forward>& f, const rtc::senderReport& report);

// The last report of each forwarded kind, sent to a peer connection that
// has just connected.
void replay(bridge& b, const std::shared_ptr<rtc::peerConnection>& pc,
            const std::map<std::string, std::shared_ptr<rtc::rtpSender>>& senders);

}  // namespace meetrelay
