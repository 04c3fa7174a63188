#pragma once
// The local WHEP endpoint at the random path announced in "listening".
#include <httplib.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/forward.h"
#include "bridge/rtc/rtc.h"

namespace meetrelay {

// One WHEP session: its own peer connection and the sender of each
// forwarded kind's local track in it.
struct session {
  std::shared_ptr<rtc::peerConnection> pc;
  std::map<std::string, std::shared_ptr<rtc::rtpSender>> senders;  // by media kind
};

using trackMap = std::map<std::string, std::shared_ptr<forward>>;

// What the handler does with a request for `path` by `method`.
enum class whepRoute { offer, options, remove, notFound };

// `id` receives the session id of a DELETE. The path is compared with
// `whepPath` in constant time, so the answer tells nothing about the token.
whepRoute routeFor(std::string_view method, std::string_view path, std::string_view whepPath,
                   std::string& id);

// Serves every request of `server` on `whepPath` for the bridge.
void whepHandler(httplib::Server& server, const std::string& whepPath, bridge& b);

// Answers a POST on `whepPath`: a new session for the forwarded tracks.
void offer(bridge& b, const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader& reader, const std::string& whepPath);

// A peer connection carrying the snapshot's local tracks, and its senders.
rtc::error newSession(const trackMap& snapshot, std::shared_ptr<rtc::peerConnection>& pc,
                      std::map<std::string, std::shared_ptr<rtc::rtpSender>>& senders);

// Applies the offer and waits for the complete answer, every candidate in it.
rtc::error answer(rtc::peerConnection& pc, const std::string& offerSDP);

// Reads the player's RTCP for the sender until the connection closes; picture
// loss becomes a key-frame request to the current forward's publisher.
void feedback(bridge& b, const std::string& kind, std::shared_ptr<rtc::rtpSender> sender);

// Answers 409 with "Retry-After" so the player asks again.
void notLive(httplib::Response& res, std::string_view message);

// Removes and closes the session, if there is one.
void closeSession(bridge& b, const std::string& id);

// Removes and returns every session; the caller holds b.mu and closes them
// after releasing it.
std::vector<std::shared_ptr<session>> takeSessionsLocked(bridge& b);

// Most bytes of an offer read.
inline constexpr size_t kMaxOffer = 1024 * 1024;

// Most of each kind an offer may hold. A browser's offer has about a hundred
// lines, a few media sections and a few dozen candidates; far more only makes
// the WebRTC stack parse for seconds or check thousands of addresses.
inline constexpr size_t kMaxOfferLines = 4096;
inline constexpr size_t kMaxOfferMedia = 64;
inline constexpr size_t kMaxOfferCandidates = 256;

// Why an offer is refused before it reaches the WebRTC stack; empty when it
// is within the limits above.
std::string offerBeyondLimits(std::string_view sdp);

}  // namespace meetrelay
