/*
 * Keeps the subscriptions of the picked participant to one playable publication per kind, builds a
 * forward for each track that arrives, and announces the video codec after a quiet moment. chosen
 * and wanted decide which publications to keep. subscribe compares that decision with b.requested
 * under b.mu and calls setSubscribed only for the differences, outside the lock. subscribed checks
 * again when a track arrives, stores its forward per kind, restarts the announce timer and starts
 * a detached relay thread. announceCodec then closes the taken sessions and emits "selected".
 */
#include "bridge/subscribe.h"

#include <strings.h>

#include <thread>
#include <vector>

#include "bridge/emit.h"
#include "bridge/forward.h"
#include "bridge/log.h"
#include "bridge/relay.h"
#include "bridge/timer.h"
#include "bridge/whep.h"

namespace meetrelay {

// Only whole MIME types match. Case is ignored, so "video/h264" gives "h264"; anything else gives
// "".
std::string codecOf(const std::string& mimeType) {
  if (strcasecmp(mimeType.c_str(), "video/H264") == 0) return "h264";
  if (strcasecmp(mimeType.c_str(), "video/H265") == 0) return "h265";
  return "";
}

bool playable(const livekit::publication& pub) {
  return pub.kind() != "video" || !codecOf(pub.mimeType()).empty();
}

std::shared_ptr<livekit::publication> chosen(const livekit::participant& p, const std::string& kind) {
  std::shared_ptr<livekit::publication> best;
  bool bestPlayable = false;
  for (auto& pub : p.publications()) {
    if (pub->kind() != kind) continue;
    bool play = playable(*pub);
    // Playable beats unplayable. Within the same playability, the smaller SID by string order
    // wins. The first publication of the kind is taken while none is held. For example, unplayable
    // "TR_a" loses to playable "TR_b".
    if (!best || (play && !bestPlayable) || (play == bestPlayable && pub->sid() < best->sid())) {
      best = pub;
      bestPlayable = play;
    }
  }
  return best;
}

bool wanted(const std::string& picked, const livekit::participant& p, const livekit::publication& pub) {
  if (p.identity() != picked) return false;
  auto c = chosen(p, pub.kind());
  return c && c->sid() == pub.sid() && playable(pub);
}

void subscribe(bridge& b, const std::string& picked, const livekit::participant& p) {
  std::vector<std::pair<std::shared_ptr<livekit::publication>, bool>> changes;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    for (auto& pub : p.publications()) {
      bool want = wanted(picked, p, *pub);
      auto it = b.requested.find(pub->sid());
      // A missing entry counts as not requested, so an unwanted publication that was never asked
      // for causes no call.
      bool asked = it != b.requested.end() && it->second;
      if (want != asked) {
        b.requested[pub->sid()] = want;
        changes.emplace_back(pub, want);
      }
    }
  }
  for (auto& [pub, take] : changes) {
    if (rtc::error e = pub->setSubscribed(take)) logLine("subscription change failed: " + e.message());
  }
}

void forget(bridge& b, const std::string& sid) {
  std::lock_guard<std::mutex> lock(b.mu);
  b.requested.erase(sid);
}

void drop(bridge& b, livekit::publication& pub) {
  forget(b, pub.sid());
  if (rtc::error e = pub.setSubscribed(false)) logLine("unsubscribe failed: " + e.message());
}

void subscribed(bridge& b, std::shared_ptr<remoteTrack> track, std::shared_ptr<livekit::publication> pub,
                std::shared_ptr<livekit::participant> p) {
  std::string picked;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    picked = b.picked;
  }
  if (!wanted(picked, *p, *pub)) {
    drop(b, *pub);
    return;
  }
  std::string kind(rtc::kindName(track->kind()));
  rtc::error err;
  auto local = rtc::localTrack::create(track->codec(), kind, "review", err);
  if (err) {
    logLine("no local " + kind + " track: " + err.message());
    return;
  }
  auto f = std::make_shared<forward>();
  f->local = local;
  f->remote = track;
  f->rp = p;
  bool current;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    // The picked identity may have changed while the local track was created. The forward is
    // stored only if it still matches.
    current = b.picked == picked;
    if (current) {
      b.tracks[kind] = f;
      // Each new forward restarts the kAnnounceDelayMs timer, so "selected" follows only the last
      // of several quick arrivals.
      if (b.announce) b.announce->stop();
      b.announce =
          announceTimer::start(std::chrono::milliseconds(kAnnounceDelayMs), [&b] { announceCodec(b); });
    }
  }
  if (!current) {
    // The selection moved on while the track was being set up.
    drop(b, *pub);
    return;
  }
  uint32_t ssrc = track->ssrc();
  std::weak_ptr<forward> weak = f;
  // The weak_ptr keeps the callback from holding the forward alive. Only sender reports for this
  // track's SSRC reach it.
  pub->onRTCP([&b, weak, ssrc](const rtc::rtcpPacket& packet) {
    auto* sr = std::get_if<rtc::senderReport>(&packet);
    if (!sr || sr->ssrc != ssrc) return;
    if (auto f = weak.lock()) senderReport(b, f, *sr);
  });
  // The thread owns a reference to the forward. It captures b by reference, so the bridge must
  // outlive the thread.
  std::thread([&b, f] { relay(b, f); }).detach();
}

void announceCodec(bridge& b) {
  std::string codec;
  std::vector<std::shared_ptr<session>> taken;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    auto it = b.tracks.find("video");
    // The codec stays "" without a video forward or for a codec other than H.264/H.265. The
    // sessions are closed only after mu is released.
    if (it != b.tracks.end()) codec = codecOf(it->second->remote->codec().mimeType);
    taken = takeSessionsLocked(b);
  }
  for (auto& s : taken) s->pc->close();
  emit("selected", {{"codec", codec}});
}

}  // namespace meetrelay
