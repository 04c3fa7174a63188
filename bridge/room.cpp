/*
 * Holds the bridge's link to one LiveKit room and turns room events into events for Studio. join
 * checks the address and connects with callbacks that route subscriptions, publications and
 * participant changes back into the bridge. It then stores the room and announces the publisher
 * list. pick and leave change state under the bridge's mutex, then close the sessions they took
 * and call the room outside it, so no network call runs with the lock held.
 */
#include "bridge/room.h"

#include <mutex>
#include <vector>

#include "bridge/emit.h"
#include "bridge/links.h"
#include "bridge/log.h"
#include "bridge/subscribe.h"
#include "bridge/timer.h"
#include "bridge/whep.h"

namespace meetrelay {

namespace {

// The scheme and host of an address, or false when it is no URL.
bool schemeAndHost(const std::string& address, std::string& scheme, std::string& host) {
  auto colon = address.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  scheme = address.substr(0, colon);
  for (char c : scheme) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  for (auto& c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string rest = address.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  rest = rest.substr(rest.find('@') == std::string::npos ? 0 : rest.rfind('@') + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  return !host.empty();
}

livekit::callbacks callbacksFor(bridge& b) {
  livekit::callbacks cb;
  // Every callback captures the bridge by reference; main keeps it until the process exits.
  cb.trackSubscribed = [&b](auto track, auto pub, auto p) { subscribed(b, track, pub, p); };
  cb.trackSubscriptionFailed = [&b](const std::string& sid, auto p) {
    forget(b, sid);
    logLine("subscription to track " + sid + " of '" + p->identity() + "' failed");
  };
  cb.trackPublished = [&b](auto, auto p) { changed(b, *p); };
  cb.trackUnpublished = [&b](auto pub, auto p) {
    forget(b, pub->sid());
    changed(b, *p);
  };
  cb.participantConnected = [&b](auto) { publishers(b); };
  cb.participantDisconnected = [&b](auto) { publishers(b); };
  cb.disconnected = [&b](livekit::reason why) { disconnected(b, why); };
  return cb;
}

void closeAll(std::vector<std::shared_ptr<session>>& taken) {
  for (auto& s : taken) s->pc->close();
}

}  // namespace

void joinFailed(const std::string& line) {
  logLine(line);
  emit("failed");
}

void join(bridge& b, const std::string& address, const std::string& token) {
  std::string scheme, host;
  if (!schemeAndHost(address, scheme, host)) {
    joinFailed("room address refused: no TLS");
    return;
  }
  if (scheme != "wss" && scheme != "https" && !loopback(host)) {
    joinFailed("room address refused: no TLS");
    return;
  }
  rtc::error err;
  auto r = livekit::room::connect(address, token, callbacksFor(b), false, err);
  if (!r) {
    joinFailed("room connect failed: " + err.message());
    return;
  }
  {
    // A room of an earlier join is replaced without being left.
    std::lock_guard<std::mutex> lock(b.mu);
    b.room = r;
  }
  publishers(b);
  emit("joined");
}

void publishers(bridge& b) {
  std::shared_ptr<livekit::room> r;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    r = b.room;
  }
  if (!r) return;
  nlohmann::json list = nlohmann::json::array();
  for (auto& p : r->remoteParticipants()) {
    auto video = chosen(*p, "video");
    if (!video) continue;
    list.push_back({{"identity", p->identity()}, {"name", p->name()}, {"playable", playable(*video)}});
  }
  emit("participants", {{"list", list}});
}

void pick(bridge& b, const std::string& identity) {
  std::shared_ptr<livekit::room> r;
  std::vector<std::shared_ptr<session>> taken;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    r = b.room;
    // The same participant again: the room will not send its tracks anew, so
    // they are kept and announced once more after the sessions close.
    bool same = !identity.empty() && identity == b.picked;
    b.picked = identity;
    // Any pending announcement belongs to the earlier pick and is cancelled either way.
    if (b.announce) b.announce->stop();
    b.announce.reset();
    if (!same) {
      // A different participant: the old forwards no longer apply and are dropped.
      b.tracks.clear();
    } else if (!b.tracks.empty()) {
      b.announce =
          announceTimer::start(std::chrono::milliseconds(kAnnounceDelayMs), [&b] { announceCodec(b); });
    }
    // Sessions are taken under the lock and closed only after it is released.
    taken = takeSessionsLocked(b);
  }
  closeAll(taken);
  if (!r) return;
  for (auto& p : r->remoteParticipants()) subscribe(b, identity, *p);
}

void changed(bridge& b, const livekit::participant& p) {
  std::string picked;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    picked = b.picked;
  }
  // Only the picked participant is resubscribed, but the list goes out for any change.
  if (p.identity() == picked) subscribe(b, picked, p);
  publishers(b);
}

std::string reasonText(livekit::reason why, bool attached, livekit::reason recorded) {
  if (why == livekit::reason::participantRemoved) return "removed";
  if (why == livekit::reason::roomClosed) return "ended";
  // A recorded room deletion counts only when a room is attached; e.g. why=unknown with an
  // attached room that recorded roomDeleted gives "ended", the same without a room gives "lost".
  if (attached && recorded == livekit::reason::roomDeleted) return "ended";
  return "lost";
}

void disconnected(bridge& b, livekit::reason why) {
  std::shared_ptr<livekit::room> r;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    r = b.room;
  }
  std::string text = reasonText(why, r != nullptr, r ? r->disconnectReason() : livekit::reason::unknown);
  emit("disconnected", {{"reason", text}});
}

void leave(bridge& b) {
  std::shared_ptr<livekit::room> r;
  std::vector<std::shared_ptr<session>> taken;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    // Moved out under the lock so a concurrent pick or publishers sees no room; the room is left
    // only after the sessions close.
    r = std::move(b.room);
    b.room.reset();
    taken = takeSessionsLocked(b);
  }
  closeAll(taken);
  if (r) r->leave(livekit::reason::clientInitiated);
}

}  // namespace meetrelay
