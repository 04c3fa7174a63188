// WHEP sessions: offers, answers, the player's feedback.
#include <mutex>
#include <thread>
#include <variant>

#include "bridge/log.h"
#include "bridge/relay.h"
#include "bridge/server.h"
#include "bridge/token.h"
#include "bridge/whep.h"

namespace meetrelay {

namespace {

void plainText(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

// Any kind other than "video" is treated as audio.
rtc::mediaKind kindOf(const std::string& kind) {
  return kind == "video" ? rtc::mediaKind::video : rtc::mediaKind::audio;
}

}  // namespace

// Counts lines only at newlines, but media and candidate lines in each piece split at carriage
// returns, then names the first limit exceeded, checking lines, media and candidates in that
// order; "m=audio\rm=video\n" counts 1 line and 2 media, and an empty offer counts 0 of each.
std::string offerBeyondLimits(std::string_view sdp) {
  size_t lines = 0, media = 0, candidates = 0;
  for (size_t at = 0; at < sdp.size();) {
    size_t end = sdp.find('\n', at);
    if (end == std::string_view::npos) end = sdp.size();
    ++lines;
    // Counted as the SDP parser reads: a carriage return also ends a line,
    // and blanks before a line's type are skipped.
    std::string_view rest = sdp.substr(at, end - at);
    while (!rest.empty()) {
      const size_t cr = rest.find('\r');
      std::string_view line = rest.substr(0, cr);
      while (!line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == '\v' || line[0] == '\f'))
        line.remove_prefix(1);
      media += line.starts_with("m=");
      candidates += line.starts_with("a=candidate:");
      // A trailing carriage return leaves rest empty and ends the loop.
      rest = cr == std::string_view::npos ? std::string_view() : rest.substr(cr + 1);
    }
    // When no newline was found, end is sdp.size(), so this passes the end and stops the loop.
    at = end + 1;
  }
  if (lines > kMaxOfferLines)
    return std::to_string(lines) + " lines, more than " + std::to_string(kMaxOfferLines);
  if (media > kMaxOfferMedia)
    return std::to_string(media) + " media sections, more than " + std::to_string(kMaxOfferMedia);
  if (candidates > kMaxOfferCandidates)
    return std::to_string(candidates) + " candidates, more than " + std::to_string(kMaxOfferCandidates);
  return {};
}

// Registers one codec per forwarded kind on a fresh media engine, video at 96 and audio at 111,
// then creates a connection gathering only IPv4 UDP, with loopback candidates, 127. addresses and
// no multicast DNS, and adds each forward's local track.
rtc::error newSession(const trackMap& snapshot, std::shared_ptr<rtc::peerConnection>& pc,
                      std::map<std::string, std::shared_ptr<rtc::rtpSender>>& senders) {
  rtc::mediaEngine engine;
  for (const auto& [kind, f] : snapshot) {
    rtc::mediaKind k = kindOf(kind);
    if (k == rtc::mediaKind::video) {
      // apt=96 ties retransmission payload 97 to the video codec at 96, so the two numbers must
      // change together.
      if (rtc::error e = engine.registerCodec({{"video/rtx", 90000, 0, "apt=96", {}}, 97}, k)) return e;
    }
    uint8_t payloadType = k == rtc::mediaKind::video ? 96 : 111;
    if (rtc::error e = engine.registerCodec({f->local->codec(), payloadType}, k)) return e;
  }
  // Negative acknowledgements are the only interceptor: the sender reports
  // the player sees are the room's, rewritten by the relay.
  rtc::interceptorRegistry registry;
  if (rtc::error e = rtc::configureNack(engine, registry)) return e;
  rtc::settingEngine settings;
  settings.networkTypes = {rtc::networkType::udp4};
  settings.includeLoopbackCandidate = true;
  settings.ipFilter = [](std::string_view address) { return address.starts_with("127."); };
  settings.multicastDns = false;
  rtc::error err;
  pc = rtc::peerConnection::create(engine, settings, registry, {}, err);
  if (err) return err;
  for (const auto& [kind, f] : snapshot) {
    auto sender = pc->addTrack(f->local, err);
    // On a failed track the connection is closed and dropped and senders cleared, so the caller
    // never gets half a session.
    if (err) {
      pc->close();
      pc.reset();
      senders.clear();
      return err;
    }
    senders[kind] = std::move(sender);
  }
  return {};
}

rtc::error answer(rtc::peerConnection& pc, const std::string& offerSDP) {
  if (rtc::error e = pc.setRemoteDescription({rtc::sessionDescription::type::offer, offerSDP})) return e;
  rtc::sessionDescription local;
  if (rtc::error e = pc.createAnswer(local)) return e;
  // Taken before setLocalDescription starts gathering, so its completion cannot be missed; the
  // wait below blocks this request until then.
  auto gathered = pc.gatheringCompletePromise();
  if (rtc::error e = pc.setLocalDescription(local)) return e;
  // No trickle ICE: the answer carries every candidate.
  gathered.wait();
  return {};
}

void offer(bridge& b, const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader& reader, const std::string& whepPath) {
  std::string sdp;
  // Without a length or chunks the library would wait for the connection to
  // end instead.
  bool read = !announcesBody(req) || reader([&](const char* data, size_t length) {
    // Written as a subtraction so it cannot overflow: with 1,048,000 bytes held, a 1,000-byte
    // chunk exceeds the 576 left, reading stops and the request fails.
    if (length > kMaxOffer - sdp.size()) return false;
    sdp.append(data, length);
    return true;
  });
  if (!read) {
    // What is left of the body must not be read as another request.
    closeAfterAnswer();
    plainText(res, 400, "unreadable offer");
    return;
  }
  trackMap snapshot;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    // A copy taken under the lock, so the slow WebRTC work below runs without holding b.mu.
    snapshot = b.tracks;
  }
  // Video is required; audio is optional.
  if (!snapshot.count("video")) {
    notLive(res, "no picture forwarded");
    return;
  }
  if (std::string why = offerBeyondLimits(sdp); !why.empty()) {
    logLine("WHEP offer does not apply: " + why);
    plainText(res, 400, "offer does not apply");
    return;
  }
  auto s = std::make_shared<session>();
  if (rtc::error e = newSession(snapshot, s->pc, s->senders)) {
    logLine("no WHEP session: " + e.message());
    plainText(res, 500, "no session");
    return;
  }
  if (rtc::error e = answer(*s->pc, sdp)) {
    // No session map holds the connection yet, so it is closed here.
    s->pc->close();
    logLine("WHEP offer does not apply: " + e.message());
    plainText(res, 400, "offer does not apply");
    return;
  }
  std::string id, why;
  if (!drawToken(id, why)) {
    // Without a session id the session cannot be ended; none is made.
    s->pc->close();
    logLine("no WHEP session: " + why);
    plainText(res, 500, "no session");
    return;
  }
  bool same;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    // Map equality compares the shared pointers, so a forward replaced while the session was built
    // counts as a change and the session is discarded.
    same = snapshot == b.tracks;
    if (same) b.sessions[id] = s;
  }
  if (!same) {
    s->pc->close();
    notLive(res, "the picture changed");
    return;
  }
  // The callback must not own the connection that holds it.
  std::weak_ptr<rtc::peerConnection> weak = s->pc;
  // A copy, so the callback holds the senders without holding the session.
  auto senders = s->senders;
  s->pc->onConnectionStateChange([&b, weak, senders](rtc::peerConnectionState state) {
    // Replay runs on each transition into connected, and only while the connection still exists.
    if (state != rtc::peerConnectionState::connected) return;
    if (auto pc = weak.lock()) replay(b, pc, senders);
  });
  for (const auto& [kind, sender] : s->senders) {
    // One detached thread per sender; each ends once readRTCP returns an error.
    std::thread([&b, kind = kind, sender = sender] { feedback(b, kind, sender); }).detach();
  }
  res.status = 201;
  // The id here is the one a DELETE on this path removes.
  res.set_header("Location", whepPath + "/" + id);
  res.set_content(s->pc->localDescription().sdp, "application/sdp");
}

// Passes only picture loss and full intra requests; the forward is looked up again for each, so a
// later change is followed, and nothing is written when the kind has no forward or its rp is null.
void feedback(bridge& b, const std::string& kind, std::shared_ptr<rtc::rtpSender> sender) {
  std::vector<rtc::rtcpPacket> packets;
  while (!sender->readRTCP(packets)) {
    for (const auto& p : packets) {
      if (!std::holds_alternative<rtc::pictureLossIndication>(p) &&
          !std::holds_alternative<rtc::fullIntraRequest>(p)) {
        continue;
      }
      std::shared_ptr<forward> f;
      {
        std::lock_guard<std::mutex> lock(b.mu);
        auto it = b.tracks.find(kind);
        if (it != b.tracks.end()) f = it->second;
      }
      if (f && f->rp) f->rp->writePictureLoss(f->remote->ssrc());
    }
  }
}

}  // namespace meetrelay
