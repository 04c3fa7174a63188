// The room client: signalling over a WebSocket (libsoup on a GLib loop of its
// own), the subscriber peer connection on the WebRTC facade, and the room's
// participants and publications as the server reports them.
#include "bridge/livekit/room.h"

#include <libsoup/soup.h>
#include <sys/random.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "bridge/livekit/queue.h"
#include "bridge/livekit/sdp.h"
#include "bridge/livekit/signal.pb.h"
#include "bridge/log.h"

namespace meetrelay::livekit {

namespace pb = ::livekit;

namespace {

// join() waits this long for the join answer, a refusal or a connection failure before it gives
// up.
constexpr auto kJoinDeadline = std::chrono::seconds(10);
// Set as the incoming payload limit of the signalling connection once it opens.
constexpr size_t kMaxMessage = 4 * 1024 * 1024;
constexpr size_t kTrackQueue = 1024;  // packets waiting for the relay before the oldest go

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Never returns 0: a failed or short getrandom sets 1, which ends the loop.
uint32_t randomSSRC() {
  uint32_t v = 0;
  while (v == 0) {
    if (getrandom(&v, sizeof v, 0) != sizeof v) v = 1;
  }
  return v;
}

// A subscribed track: packets wait here for the relay's read.
class track : public remoteTrack {
 public:
  // `pub` is weak, so a track does not keep its publication alive; onRTCP locks it to find the
  // RTCP handler.
  track(std::string sid, rtc::mediaKind kind, uint32_t ssrc, rtc::codecCapability codec,
        std::weak_ptr<publication> pub)
      : sid(std::move(sid)), pub(std::move(pub)), kind_(kind), ssrc_(ssrc), codec_(std::move(codec)) {}

  // Blocks until a packet arrives or the track ends. After end() the packets still queued are
  // handed out first, and only an empty queue gives "track ended".
  rtc::error read(std::span<uint8_t> buffer, size_t& length) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ended_ || !packets_.empty(); });
    if (packets_.empty()) return rtc::error("track ended");
    std::vector<uint8_t> p = std::move(packets_.front());
    packets_.pop_front();
    // The oversized packet is already popped, so it is lost and the next read takes the following
    // one.
    if (p.size() > buffer.size()) return rtc::error("packet larger than the buffer");
    std::copy(p.begin(), p.end(), buffer.begin());
    length = p.size();
    return {};
  }
  rtc::mediaKind kind() const override { return kind_; }
  uint32_t ssrc() const override { return ssrc_; }
  rtc::codecCapability codec() const override { return codec_; }

  void push(std::span<const uint8_t> bytes) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Packets pushed after end() are dropped.
      if (ended_) return;
      // At kTrackQueue waiting packets the oldest one goes, so the queue never holds more than
      // 1024 and a slow reader loses the oldest first.
      if (packets_.size() >= kTrackQueue) packets_.pop_front();
      packets_.emplace_back(bytes.begin(), bytes.end());
    }
    cv_.notify_one();
  }
  void end() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
    }
    // notify_all, so every blocked reader wakes and sees ended_.
    cv_.notify_all();
  }

  const std::string sid;
  const std::weak_ptr<publication> pub;

 private:
  const rtc::mediaKind kind_;
  const uint32_t ssrc_;
  const rtc::codecCapability codec_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> packets_;
  bool ended_ = false;
};

std::string kindOf(pb::TrackType t) {
  // Only AUDIO and VIDEO reach this from onUpdate, which skips every other type.
  return t == pb::VIDEO ? "video" : t == pb::AUDIO ? "audio" : "data";
}

// The MIME type of a publication: the track's own, else its first codec's.
std::string mimeOf(const pb::TrackInfo& t) {
  if (!t.mime_type().empty()) return t.mime_type();
  return t.codecs_size() > 0 ? t.codecs(0).mime_type() : "";
}

// Runs `f` on the loop of `ctx`.
void onLoop(GMainContext* ctx, std::function<void()> f) {
  // The function lives on the heap until GLib's destroy callback deletes it after the run.
  auto* task = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Runs once, then the source is removed.
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// Owns the GLib loop thread, the signalling WebSocket, the peer connection and the room state
// under mu. Every user callback is posted to the events queue rather than called directly.
class client : public std::enable_shared_from_this<client> {
 public:
  explicit client(callbacks c) : cb(std::move(c)) {
    ctx = g_main_context_new();
    loop = g_main_loop_new(ctx, FALSE);
    // The context is pushed as thread default, so libsoup's async work started on this thread
    // reports back on the same loop.
    loopThread = std::thread([c = ctx, l = loop] {
      g_main_context_push_thread_default(c);
      g_main_loop_run(l);
      g_main_context_pop_thread_default(c);
    });
  }

  // Cleanup runs on the loop, where the GLib objects are used, and then quits it. The task
  // captures `this`, so the loop must end before the members go.
  ~client() {
    // Everything of GLib is released on its own loop, then the loop ends.
    onLoop(ctx, [this] {
      if (ws) {
        g_signal_handlers_disconnect_by_data(ws, this);
        if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN) {
          soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        }
        g_object_unref(ws);
        ws = nullptr;
      }
      if (pingSource) {
        g_source_destroy(pingSource);
        g_source_unref(pingSource);
        pingSource = nullptr;
      }
      if (cancel) g_cancellable_cancel(cancel);
      g_clear_object(&cancel);
      g_clear_object(&session);
      g_main_loop_quit(loop);
    });
    // A std::thread cannot join itself, which is the case when the last reference is released on
    // the loop thread, so it detaches there.
    if (loopThread.get_id() == std::this_thread::get_id()) {
      loopThread.detach();
    } else {
      loopThread.join();
    }
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
    // The peer connection closes only after the loop has stopped.
    if (pc) pc->close();
  }

  // --- joining ---

  rtc::error join(const std::string& url, const std::string& token, bool autoSubscribe) {
    std::string base = url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    GUri* parsed = g_uri_parse(base.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return rtc::error("the room address is no URL");
    std::string scheme = g_uri_get_scheme(parsed);
    std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    g_uri_unref(parsed);
    for (auto& ch : scheme) ch = static_cast<char>(g_ascii_tolower(ch));
    // https and wss map to wss, and http and ws map to ws. Any other scheme, or a missing host,
    // fails before any connection is made.
    std::string wsScheme = scheme == "https" || scheme == "wss" ? "wss"
                           : scheme == "http" || scheme == "ws" ? "ws"
                                                                : "";
    if (wsScheme.empty() || host.empty())
      return rtc::error("the room address is no ws, wss, http or https URL");
    // Only the scheme is replaced; everything from the first ":" on, port and path included, is
    // kept.
    base = wsScheme + base.substr(base.find(':'));
    // The token is fully escaped, so none of its characters can end the query value early.
    gchar* escaped = g_uri_escape_string(token.c_str(), nullptr, FALSE);
    std::string full = base + "/rtc?access_token=" + escaped +
                       "&auto_subscribe=" + (autoSubscribe ? "1" : "0") +
                       "&adaptive_stream=0&sdk=cpp&version=1.0.0&protocol=12";
    g_free(escaped);
    GInetAddress* address = g_inet_address_new_from_string(host.c_str());
    // A hostname other than "localhost" gives no address here, so only "localhost" and literal
    // loopback addresses count as local.
    bool local = g_ascii_strcasecmp(host.c_str(), "localhost") == 0 ||
                 (address && g_inet_address_get_is_loopback(address));
    if (address) g_object_unref(address);

    // The future is taken before the loop task is posted, since the loop may settle the promise
    // before join() reaches the wait.
    auto joined = joinedPromise.get_future();
    auto self = shared_from_this();
    onLoop(ctx, [self, full, local] {
      // A loopback server is reached directly, never through a proxy.
      self->session =
          local ? soup_session_new_with_options("proxy-resolver", nullptr, nullptr) : soup_session_new();
      // "timeout" bounds each I/O wait at 10 s; "idle-timeout" 0 sets no idle limit.
      g_object_set(self->session, "timeout", 10u, "idle-timeout", 0u, nullptr);
      SoupMessage* msg = soup_message_new("GET", full.c_str());
      if (!msg) {
        self->settleJoin(rtc::error("the room address is no URL"));
        return;
      }
      self->cancel = g_cancellable_new();
      // The heap shared_ptr keeps the client alive until onConnected runs and deletes it.
      soup_session_websocket_connect_async(self->session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT,
                                           self->cancel, onConnected, new std::shared_ptr<client>(self));
      g_object_unref(msg);
    });
    // On timeout the error is settled here, but settleJoin keeps only the first result, so get()
    // returns whatever was settled first. Either way, finish ends the attempt without notifying.
    if (joined.wait_for(kJoinDeadline) != std::future_status::ready) {
      settleJoin(rtc::error("no answer to the join within 10 s"));
      finish(reason::joinFailure, false);
      return joined.get();
    }
    rtc::error e = joined.get();
    // A refused or failed join is also finished without a disconnected callback, since join()'s
    // return reports it.
    if (e) finish(reason::joinFailure, false);
    return e;
  }

  static void onConnected(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back ownership of the shared_ptr passed as user data, so it is freed on every return
    // path.
    std::unique_ptr<std::shared_ptr<client>> hold(static_cast<std::shared_ptr<client>*>(data));
    client& self = **hold;
    GError* e = nullptr;
    SoupWebsocketConnection* conn = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &e);
    if (!conn) {
      std::string why = e ? e->message : "failed";
      // The server's answer, for a refused token (its text could quote the token).
      SoupMessage* msg = soup_session_get_async_result_message(SOUP_SESSION(source), result);
      // A status of 300 or more replaces the error text with "the server answered" and the number,
      // e.g. 401.
      if (msg && soup_message_get_status(msg) >= 300) {
        why = "the server answered " + std::to_string(soup_message_get_status(msg));
      }
      if (e) g_error_free(e);
      self.settleJoin(rtc::error("no signalling connection: " + why));
      return;
    }
    std::lock_guard<std::mutex> lock(self.mu);
    // A join that has already timed out and finished drops a connection that opens late.
    if (self.ended) {
      g_object_unref(conn);
      return;
    }
    self.ws = conn;
    soup_websocket_connection_set_max_incoming_payload_size(conn, kMaxMessage);
    // Keepalive is off here; ping() sends the signalling-level pings instead.
    soup_websocket_connection_set_keepalive_interval(conn, 0);
    // The handlers get the raw client pointer; leave() and the destructor disconnect them before
    // the connection is closed or released.
    g_signal_connect(conn, "message", G_CALLBACK(onMessage), &self);
    g_signal_connect(conn, "closed", G_CALLBACK(onClosed), &self);
  }

  void settleJoin(rtc::error e) {
    std::lock_guard<std::mutex> lock(joinMu);
    // Settled at most once, so a late answer after a timeout, or a second join message, cannot set
    // the promise twice.
    if (joinSettled) return;
    joinSettled = true;
    joinedPromise.set_value(std::move(e));
  }
  bool joinDone() {
    std::lock_guard<std::mutex> lock(joinMu);
    return joinSettled;
  }

  // --- signalling ---

  static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto& self = *static_cast<client*>(data);
    // Text frames are ignored; only binary frames are parsed as protobuf signals.
    if (type != SOUP_WEBSOCKET_DATA_BINARY) return;
    gsize size = 0;
    const void* bytes = g_bytes_get_data(message, &size);
    pb::SignalResponse r;
    if (!r.ParseFromArray(bytes, static_cast<int>(size))) {
      // A message that is no signal is dropped; the connection goes on.
      return;
    }
    self.handle(r);
  }

  static void onClosed(SoupWebsocketConnection*, gpointer data) {
    auto& self = *static_cast<client*>(data);
    // A close before the join settles fails the join instead of ending a membership.
    if (!self.joinDone()) {
      self.settleJoin(rtc::error("the server closed the signalling connection during the join"));
      return;
    }
    self.finish(reason::signalClose, true);
  }

  void handle(const pb::SignalResponse& r) {
    // Runs on the loop thread. Offers and candidates are posted to the events queue, so answering
    // runs there, in arrival order and off the loop.
    switch (r.message_case()) {
      case pb::SignalResponse::kJoin:
        onJoin(r.join());
        break;
      case pb::SignalResponse::kOffer: {
        auto self = shared_from_this();
        pb::SessionDescription offer = r.offer();
        events.post([self, offer] { self->answerOffer(offer); });
        break;
      }
      case pb::SignalResponse::kTrickle: {
        // Candidates for any other target are ignored; only the subscriber connection exists here.
        if (r.trickle().target() != pb::SUBSCRIBER) break;
        auto self = shared_from_this();
        std::string init = r.trickle().candidateinit();
        events.post([self, init] { self->remoteCandidate(init); });
        break;
      }
      case pb::SignalResponse::kUpdate:
        // Updates before the join settles are ignored; the join's own participant list comes
        // through onJoin.
        if (joinDone()) onUpdate(r.update().participants(), false);
        break;
      case pb::SignalResponse::kLeave:
        if (!joinDone()) {
          settleJoin(
              rtc::error("the server refused the join (reason " + std::to_string(r.leave().reason()) + ")"));
          break;
        }
        // The server's leave reason becomes the recorded reason and the disconnected callback's
        // argument.
        finish(static_cast<reason>(r.leave().reason()), true);
        break;
      case pb::SignalResponse::kPong:
      // Either pong form refreshes lastPong, which ping() measures against.
      case pb::SignalResponse::kPongResp: {
        std::lock_guard<std::mutex> lock(mu);
        lastPong = nowMs();
        break;
      }
      case pb::SignalResponse::kSubscriptionResponse:
        // Every subscription response is taken as a failed subscription of its track.
        onSubscriptionFailed(r.subscription_response().track_sid());
        break;
      default:
        break;
    }
  }

  void onJoin(const pb::JoinResponse& j) {
    // A second join message after the first is ignored.
    if (joinDone()) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      selfSid = j.participant().sid();
      // Negative values become 0. An interval of 0 schedules no pings, and a timeout of 0 never
      // declares the connection lost.
      pingInterval = j.ping_interval() > 0 ? j.ping_interval() : 0;
      pingTimeout = j.ping_timeout() > 0 ? j.ping_timeout() : 0;
      lastPong = nowMs();
    }
    onUpdate(j.other_participants(), true);
    startPings();
    // Settled last, so join() returns only after the present participants are known and the pings
    // are scheduled.
    settleJoin({});
  }

  void startPings() {
    // Reads pingInterval without mu; onJoin set it just before, on this thread.
    if (pingInterval <= 0) return;
    pingSource = g_timeout_source_new_seconds(static_cast<guint>(pingInterval));
    g_source_set_callback(
        pingSource,
        [](gpointer data) -> gboolean {
          static_cast<client*>(data)->ping();
          // The source repeats until the destructor destroys it; ping() itself returns early once
          // the membership has ended.
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(pingSource, ctx);
  }

  void ping() {
    int64_t now = nowMs();
    bool lost;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ended) return;
      // With pingTimeout 15, a last pong more than 15000 ms ago, e.g. 15001 ms, means the
      // connection is lost.
      lost = pingTimeout > 0 && now - lastPong > int64_t{pingTimeout} * 1000;
    }
    if (lost) {
      // The server stopped answering: the connection is lost.
      finish(reason::signalClose, true);
      return;
    }
    // Both the ping_req message and the bare ping field are sent, each with the current time in
    // ms.
    pb::SignalRequest a;
    a.mutable_ping_req()->set_timestamp(now);
    send(a);
    pb::SignalRequest b;
    b.set_ping(now);
    send(b);
  }

  // Participants as the server reports them, whole each time; `atJoin` for
  // those already in the room when we joined.
  void onUpdate(const google::protobuf::RepeatedPtrField<pb::ParticipantInfo>& list, bool atJoin) {
    auto self = shared_from_this();
    std::vector<std::function<void()>> out;
    std::vector<std::shared_ptr<track>> ending;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ended) return;
      for (const auto& info : list) {
        // Entries with no SID, and the client's own entry, are skipped.
        if (info.sid().empty() || info.sid() == selfSid) continue;
        auto it = participants.find(info.sid());
        // A disconnect of an unknown participant is ignored. A known one is removed, and each of
        // its publications is reported unpublished before the participant itself.
        if (info.state() == pb::ParticipantInfo::DISCONNECTED) {
          if (it == participants.end()) continue;
          auto p = it->second;
          participants.erase(it);
          versions.erase(info.sid());
          for (auto& pub : p->publications()) {
            endTracksLocked(pub->sid(), ending);
            out.push_back([self, pub, p] {
              if (self->cb.trackUnpublished) self->cb.trackUnpublished(pub, p);
            });
          }
          out.push_back([self, p] {
            if (self->cb.participantDisconnected) self->cb.participantDisconnected(p);
          });
          continue;
        }
        bool fresh = it == participants.end();
        // Version 0 is always taken. Otherwise an older version is dropped: stored 5 and incoming
        // 3 skips the entry. A fresh participant always passes.
        if (!fresh && info.version() != 0 && info.version() < versions[info.sid()]) continue;  // stale
        versions[info.sid()] = info.version();
        std::shared_ptr<participant> p =
            fresh ? std::make_shared<participant>(self, info.sid(), info.identity(), info.name())
                  : it->second;
        if (fresh) participants[info.sid()] = p;
        // Existing participants are renamed in place, so holders of the shared_ptr see the new
        // name.
        p->setName(info.name());
        auto before = p->publications();
        std::vector<std::shared_ptr<publication>> now;
        std::vector<std::shared_ptr<publication>> published, unpublished;
        for (const auto& t : info.tracks()) {
          // Data tracks are left out, so they never appear among the publications.
          if (t.type() != pb::AUDIO && t.type() != pb::VIDEO) continue;
          std::shared_ptr<publication> pub;
          // Publications are matched by track SID, so the existing object is kept, along with any
          // RTCP handler set on it.
          for (auto& b : before) {
            if (b->sid() == t.sid()) pub = b;
          }
          std::string mime = mimeOf(t);
          if (!pub) {
            pub = std::make_shared<publication>(self, t.sid(), kindOf(t.type()), mime);
            published.push_back(pub);
          } else if (pub->mimeType() != mime) {
            // The codec became known (or changed): worth a new look.
            pub->setMimeType(mime);
            published.push_back(pub);
          }
          now.push_back(pub);
        }
        for (auto& b : before) {
          bool kept = false;
          // Compared by pointer: any earlier publication not carried into `now` is gone.
          for (auto& n : now) kept = kept || n == b;
          if (!kept) unpublished.push_back(b);
        }
        p->setPublications(now);
        // Participants reported at join get no connected callback, though their publications are
        // still reported as published.
        if (fresh && !atJoin) {
          out.push_back([self, p] {
            if (self->cb.participantConnected) self->cb.participantConnected(p);
          });
        }
        for (auto& pub : unpublished) {
          endTracksLocked(pub->sid(), ending);
          out.push_back([self, pub, p] {
            if (self->cb.trackUnpublished) self->cb.trackUnpublished(pub, p);
          });
        }
        for (auto& pub : published) {
          out.push_back([self, pub, p] {
            if (self->cb.trackPublished) self->cb.trackPublished(pub, p);
          });
        }
      }
    }
    for (auto& t : ending) t->end();
    // Posted in the order built. For each participant that is connected, then unpublished, then
    // published; a disconnect gives the unpublished tracks, then the participant.
    for (auto& f : out) events.post(std::move(f));
  }

  void onSubscriptionFailed(const std::string& sid) {
    std::shared_ptr<participant> owner;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& [psid, p] : participants) {
        for (auto& pub : p->publications()) {
          if (pub->sid() == sid) owner = p;
        }
      }
    }
    // An SID of no known publication yields no callback.
    if (!owner) return;
    auto self = shared_from_this();
    events.post([self, sid, owner] {
      if (self->cb.trackSubscriptionFailed) self->cb.trackSubscriptionFailed(sid, owner);
    });
  }

  // --- the subscriber connection ---

  void answerOffer(const pb::SessionDescription& offer) {
    std::shared_ptr<rtc::peerConnection> conn;
    std::vector<std::string> early;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ended) return;
      // Each offer replaces the offered streams and the mid list, which onRTP and the candidate
      // code read.
      offered = offeredStreams(offer.sdp());
      mids = midsOf(offer.sdp());
      conn = pc;
    }
    // Only the first offer creates the connection; later offers renegotiate the same one.
    if (!conn) {
      rtc::mediaEngine engine;
      rtc::settingEngine settings;
      // Candidates are gathered over IPv4 UDP only, loopback addresses included.
      settings.networkTypes = {rtc::networkType::udp4};
      settings.includeLoopbackCandidate = true;
      rtc::error e;
      conn = rtc::peerConnection::create(engine, settings, rtc::interceptorRegistry(), {}, e);
      if (!conn) {
        unanswered(e);
        return;
      }
      // The callbacks hold a weak pointer, so the connection never keeps the client alive.
      std::weak_ptr<client> weak = shared_from_this();
      conn->onRTP([weak](std::span<const uint8_t> bytes) {
        if (auto c = weak.lock()) c->onRTP(bytes);
      });
      conn->onRTCP([weak](const std::vector<rtc::rtcpPacket>& packets) {
        if (auto c = weak.lock()) c->onRTCP(packets);
      });
      conn->onICECandidate([weak](unsigned mline, const std::string& candidate) {
        if (auto c = weak.lock()) c->localCandidate(mline, candidate);
      });
      // Stored under mu in the same step that takes the buffered candidates. remoteCandidate
      // therefore either buffers before this or uses pc after it.
      std::lock_guard<std::mutex> lock(mu);
      pc = conn;
      early.swap(pendingCandidates);
    }
    rtc::sessionDescription answer;
    // Maps a track ID to its publication's MIME type, or "" for an unknown ID. It locks mu itself,
    // so it must not be called with mu held.
    auto mimeOf = [this](const std::string& trackId) {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& [psid, p] : participants) {
        for (auto& pub : p->publications()) {
          if (pub->sid() == trackId) return pub->mimeType();
        }
      }
      return std::string();
    };
    std::set<std::string> quiet;
    // receivingOffer fills `quiet`, and quietAnswer later reads the same set when the answer is
    // written.
    std::string plain = receivingOffer(plainOffer(offer.sdp(), mimeOf), quiet);
    rtc::error e = conn->setRemoteDescription({rtc::sessionDescription::type::offer, plain});
    if (!e) e = conn->createAnswer(answer);
    if (!e) e = conn->setLocalDescription(answer);
    if (e) {
      unanswered(e);
      return;
    }
    // Candidates that came before the connection existed are added only now, with both
    // descriptions set.
    for (auto& c : early) remoteCandidate(c);
    pb::SignalRequest r;
    auto* d = r.mutable_answer();
    d->set_type("answer");
    d->set_sdp(quietAnswer(answer.sdp, quiet));
    d->set_id(offer.id());
    send(r);
  }

  // Without a media connection the membership is of no use: it ends as lost.
  void unanswered(const rtc::error& e) {
    logLine("room offer not answered: " + e.message());
    finish(reason::joinFailure, true);
  }

  // Each "a=mid:" line adds its value, so a mid's position in the list equals its m-line index.
  static std::vector<std::string> midsOf(const std::string& sdp) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = sdp.find("\na=mid:", at)) != std::string::npos) {
      at += 7;
      size_t end = sdp.find_first_of("\r\n", at);
      out.push_back(sdp.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return out;
  }

  void localCandidate(unsigned mline, const std::string& candidate) {
    std::string mid;
    {
      std::lock_guard<std::mutex> lock(mu);
      // An m-line index beyond the known mids sends an empty sdpMid.
      if (mline < mids.size()) mid = mids[mline];
    }
    nlohmann::json init = {{"candidate", candidate}, {"sdpMLineIndex", mline}, {"sdpMid", mid}};
    pb::SignalRequest r;
    r.mutable_trickle()->set_candidateinit(init.dump());
    r.mutable_trickle()->set_target(pb::SUBSCRIBER);
    send(r);
  }

  void remoteCandidate(const std::string& init) {
    std::shared_ptr<rtc::peerConnection> conn;
    std::vector<std::string> mid;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Without a connection the raw JSON is buffered; answerOffer applies it after the
      // descriptions are set.
      if (!pc) {
        pendingCandidates.push_back(init);
        return;
      }
      conn = pc;
      mid = mids;
    }
    // Parsed without exceptions. Invalid JSON, or a missing or non-string "candidate", drops the
    // candidate.
    auto j = nlohmann::json::parse(init, nullptr, false);
    if (!j.is_object() || !j.contains("candidate") || !j["candidate"].is_string()) return;
    unsigned mline = 0;
    // An unsigned index wins. Otherwise the mid is looked up: mids ["0","1"] with sdpMid "1" give
    // index 1, and an unknown mid leaves 0.
    if (j.contains("sdpMLineIndex") && j["sdpMLineIndex"].is_number_unsigned()) {
      mline = j["sdpMLineIndex"].get<unsigned>();
    } else if (j.contains("sdpMid") && j["sdpMid"].is_string()) {
      for (size_t i = 0; i < mid.size(); ++i) {
        if (mid[i] == j["sdpMid"].get<std::string>()) mline = static_cast<unsigned>(i);
      }
    }
    std::string candidate = j["candidate"].get<std::string>();
    // An empty candidate is not passed on.
    if (candidate.empty()) return;
    conn->addICECandidate(mline, candidate);
  }

  void onRTP(std::span<const uint8_t> bytes) {
    // Shorter than the fixed 12-byte RTP header: there is no SSRC to read.
    if (bytes.size() < 12) return;
    // The SSRC is bytes 8 to 11, big-endian.
    uint32_t ssrc =
        uint32_t{bytes[8]} << 24 | uint32_t{bytes[9]} << 16 | uint32_t{bytes[10]} << 8 | bytes[11];
    std::shared_ptr<track> t;
    std::shared_ptr<publication> pub;
    std::shared_ptr<participant> owner;
    bool fresh = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ended) return;
      auto it = tracks.find(ssrc);
      if (it != tracks.end()) {
        t = it->second;
      } else {
        auto o = offered.find(ssrc);
        if (o == offered.end()) return;
        // The payload type is byte 1 without its marker bit: 0xE0 gives 0x60, which is 96.
        auto codec = o->second.codecs.find(bytes[1] & 0x7f);
        if (codec == o->second.codecs.end()) return;
        for (auto& [psid, p] : participants) {
          for (auto& candidate : p->publications()) {
            if (candidate->sid() == o->second.trackId) {
              pub = candidate;
              owner = p;
            }
          }
        }
        // Packets of unknown or unsubscribed tracks are dropped without creating a track.
        if (!pub || unsubscribed.count(pub->sid())) return;
        t = std::make_shared<track>(pub->sid(), o->second.kind, ssrc, codec->second, pub);
        tracks[ssrc] = t;
        fresh = true;
      }
    }
    // The first packet is queued before trackSubscribed is posted, so the track already holds it
    // when the callback runs.
    t->push(bytes);
    if (fresh) {
      auto self = shared_from_this();
      events.post([self, t, pub, owner] {
        if (self->cb.trackSubscribed) self->cb.trackSubscribed(t, pub, owner);
      });
    }
  }

  // Handlers are copied under mu and run later on the events queue, outside the lock.
  void onRTCP(const std::vector<rtc::rtcpPacket>& packets) {
    std::vector<std::pair<std::function<void(const rtc::rtcpPacket&)>, rtc::rtcpPacket>> out;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& p : packets) {
        std::vector<uint32_t> about;
        // A sender report is routed by its ssrc field, and any other packet by
        // rtc::destinationSSRC.
        if (auto* sr = std::get_if<rtc::senderReport>(&p)) {
          about.push_back(sr->ssrc);
        } else {
          about = rtc::destinationSSRC(p);
        }
        for (uint32_t s : about) {
          auto it = tracks.find(s);
          if (it == tracks.end()) continue;
          if (auto pub = it->second->pub.lock()) {
            if (auto h = pub->rtcpHandler()) out.emplace_back(std::move(h), p);
          }
          // Stops at the first SSRC that has a track, so each packet reaches at most one handler.
          break;
        }
      }
    }
    for (auto& [h, p] : out) {
      events.post([h = std::move(h), p = std::move(p)] { h(p); });
    }
  }

  // The caller holds mu. Tracks are only collected into `ending`, to be ended after the lock is
  // released.
  void endTracksLocked(const std::string& sid, std::vector<std::shared_ptr<track>>& ending) {
    for (auto it = tracks.begin(); it != tracks.end();) {
      if (it->second->sid == sid) {
        ending.push_back(it->second);
        it = tracks.erase(it);
      } else {
        ++it;
      }
    }
  }

  // --- requests ---

  rtc::error setSubscribed(const std::string& sid, bool on) {
    std::string psid;
    std::vector<std::shared_ptr<track>> ending;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ended) return rtc::error("the room is closed");
      for (auto& [s, p] : participants) {
        for (auto& pub : p->publications()) {
          if (pub->sid() == sid) psid = s;
        }
      }
      // Only the SIDs of current publications can be changed.
      if (psid.empty()) return rtc::error("no track " + sid + " in the room");
      if (on) {
        unsubscribed.erase(sid);
      } else {
        // Unsubscribing ends the tracks at once and makes onRTP drop their packets. Subscribing
        // again creates a new track at the next packet.
        unsubscribed.insert(sid);
        endTracksLocked(sid, ending);
      }
    }
    for (auto& t : ending) t->end();
    pb::SignalRequest r;
    auto* u = r.mutable_subscription();
    u->add_track_sids(sid);
    u->set_subscribe(on);
    auto* pt = u->add_participant_tracks();
    pt->set_participant_sid(psid);
    pt->add_track_sids(sid);
    // The result reports only the encoding; the send itself happens later on the loop.
    return send(r);
  }

  rtc::error pictureLoss(uint32_t ssrc) {
    std::shared_ptr<rtc::peerConnection> conn;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ended || !pc) return rtc::error("no media connection");
      conn = pc;
    }
    // The loss report carries ourSSRC together with the requested ssrc.
    return conn->writeRTCP({rtc::pictureLossIndication{ourSSRC, ssrc}});
  }

  rtc::error send(const pb::SignalRequest& r) {
    std::string bytes;
    if (!r.SerializeToString(&bytes)) return rtc::error("signal not encoded");
    auto self = shared_from_this();
    onLoop(ctx, [self, bytes = std::move(bytes)] {
      // Dropped silently when the connection is not open, e.g. before the join or after a close.
      if (self->ws && soup_websocket_connection_get_state(self->ws) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_send_binary(self->ws, bytes.data(), bytes.size());
      }
    });
    return {};
  }

  void leave(reason why) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ended) return;
    }
    pb::SignalRequest r;
    r.mutable_leave()->set_reason(static_cast<pb::DisconnectReason>(why));
    r.mutable_leave()->set_action(pb::LeaveRequest::DISCONNECT);
    send(r);
    // The leave goes out before the close frame; wait for the close briefly.
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    auto self = shared_from_this();
    onLoop(ctx, [self, done] {
      if (self->ws && soup_websocket_connection_get_state(self->ws) == SOUP_WEBSOCKET_STATE_OPEN) {
        // The handlers are disconnected first, so onClosed cannot finish with notification; finish
        // below runs with notify false.
        g_signal_handlers_disconnect_by_data(self->ws, self.get());
        soup_websocket_connection_close(self->ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      }
      done->set_value();
    });
    // Waits at most 1 s for the loop to start the close, and continues either way.
    closed.wait_for(std::chrono::seconds(1));
    finish(why, false);
  }

  // Ends the membership once: tracks end, the media connection closes.
  void finish(reason why, bool notify) {
    std::vector<std::shared_ptr<track>> ending;
    std::shared_ptr<rtc::peerConnection> conn;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Only the first call acts; later calls, whatever their reason, change nothing.
      if (ended) return;
      ended = true;
      // Read by room::disconnectReason.
      recorded = why;
      for (auto& [s, t] : tracks) ending.push_back(t);
      tracks.clear();
      conn = pc;
    }
    for (auto& t : ending) t->end();
    // Closed outside mu, after the tracks have ended.
    if (conn) conn->close();
    auto self = shared_from_this();
    onLoop(ctx, [self] {
      if (self->ws && soup_websocket_connection_get_state(self->ws) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(self->ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      }
    });
    // Join failures and leave() pass false; losses seen from the server pass true.
    if (notify) {
      events.post([self, why] {
        if (self->cb.disconnected) self->cb.disconnected(why);
      });
    }
  }

  callbacks cb;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread loopThread;
  SoupSession* session = nullptr;         // loop thread only
  GCancellable* cancel = nullptr;         // loop thread only
  SoupWebsocketConnection* ws = nullptr;  // loop thread only
  GSource* pingSource = nullptr;          // loop thread only
  serialQueue events;

  // Guards joinedPromise and joinSettled apart from mu.
  std::mutex joinMu;
  std::promise<rtc::error> joinedPromise;
  bool joinSettled = false;

  mutable std::mutex mu;  // guards everything below
  std::string selfSid;
  std::map<std::string, std::shared_ptr<participant>> participants;  // by SID
  // The last version seen per SID, for onUpdate's stale check; erased on disconnect.
  std::map<std::string, uint32_t> versions;
  std::set<std::string> unsubscribed;  // SIDs whose packets are no longer taken
  std::shared_ptr<rtc::peerConnection> pc;
  // The streams of the latest offer by SSRC, read by onRTP to find a new track's publication and
  // codecs.
  std::map<uint32_t, offeredStream> offered;
  // The mid of each m-line, by index.
  std::vector<std::string> mids;
  // Raw JSON of remote candidates that arrived before pc existed.
  std::vector<std::string> pendingCandidates;
  std::map<uint32_t, std::shared_ptr<track>> tracks;  // by SSRC
  int pingInterval = 0, pingTimeout = 0;
  int64_t lastPong = 0;
  bool ended = false;
  reason recorded = reason::unknown;
  // Random and never 0; used in picture-loss reports.
  const uint32_t ourSSRC = randomSSRC();
};

// --- publication, participant, room ---

publication::publication(std::weak_ptr<client> owner, std::string sid, std::string kind, std::string mimeType)
    : owner_(std::move(owner)), sid_(std::move(sid)), kind_(std::move(kind)), mime_(std::move(mimeType)) {}

// mu_ guards the MIME type and the RTCP handler, which onUpdate and the RTP and RTCP paths reach
// from different threads.
std::string publication::mimeType() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mime_;
}

void publication::setMimeType(std::string mime) {
  std::lock_guard<std::mutex> lock(mu_);
  mime_ = std::move(mime);
}

// Fails once the client is gone; otherwise the client does the lookup and sends the request.
rtc::error publication::setSubscribed(bool on) {
  auto c = owner_.lock();
  if (!c) return rtc::error("the room is gone");
  return c->setSubscribed(sid_, on);
}

// The client calls the handler on its events queue for RTCP about this publication's tracks.
void publication::onRTCP(std::function<void(const rtc::rtcpPacket&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  rtcp_ = std::move(handler);
}

std::function<void(const rtc::rtcpPacket&)> publication::rtcpHandler() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rtcp_;
}

participant::participant(std::weak_ptr<client> owner, std::string sid, std::string identity, std::string name)
    : owner_(std::move(owner)),
      sid_(std::move(sid)),
      identity_(std::move(identity)),
      name_(std::move(name)) {}

std::string participant::name() const {
  std::lock_guard<std::mutex> lock(mu_);
  return name_;
}

void participant::setName(std::string name) {
  std::lock_guard<std::mutex> lock(mu_);
  name_ = std::move(name);
}

// Returns a copy, so callers iterate without holding mu_.
std::vector<std::shared_ptr<publication>> participant::publications() const {
  std::lock_guard<std::mutex> lock(mu_);
  return publications_;
}

void participant::setPublications(std::vector<std::shared_ptr<publication>> list) {
  std::lock_guard<std::mutex> lock(mu_);
  publications_ = std::move(list);
}

rtc::error participant::writePictureLoss(uint32_t ssrc) {
  auto c = owner_.lock();
  if (!c) return rtc::error("the room is gone");
  return c->pictureLoss(ssrc);
}

room::room(std::shared_ptr<client> c) : client_(std::move(c)) {}

// Ends the membership without a disconnected callback; if the membership has already ended,
// nothing changes.
room::~room() {
  client_->finish(reason::clientInitiated, false);
}

std::shared_ptr<room> room::connect(const std::string& url, const std::string& token, callbacks cb,
                                    bool autoSubscribe, rtc::error& err) {
  auto c = std::make_shared<client>(std::move(cb));
  // join() blocks up to the join deadline; on failure err is set and null is returned.
  err = c->join(url, token, autoSubscribe);
  if (err) return nullptr;
  return std::shared_ptr<room>(new room(c));
}

// A snapshot of the participants at the time of the call.
std::vector<std::shared_ptr<participant>> room::remoteParticipants() const {
  std::lock_guard<std::mutex> lock(client_->mu);
  std::vector<std::shared_ptr<participant>> out;
  for (auto& [sid, p] : client_->participants) out.push_back(p);
  return out;
}

reason room::disconnectReason() const {
  std::lock_guard<std::mutex> lock(client_->mu);
  return client_->recorded;
}

void room::leave(reason why) {
  client_->leave(why);
}

void room::digest(std::span<const uint8_t> message) {
  pb::SignalResponse r;
  if (!r.ParseFromArray(message.data(), static_cast<int>(message.size()))) return;
  // A client with no callbacks, so the callbacks it posts do nothing.
  auto c = std::make_shared<client>(callbacks{});
  // A join message goes through handle like a real one. Any other message first settles the join,
  // so it is handled as it would be after a join.
  if (r.has_join()) {
    c->handle(r);
  } else {
    c->settleJoin({});
  }
  if (r.has_offer()) {
    // What answering reads of an offer; the media connection is not made.
    offeredStreams(r.offer().sdp());
    std::set<std::string> quiet;
    // Track IDs longer than three characters get "video/H264" and others "", so the MIME lookup
    // yields both results.
    std::string plain = receivingOffer(
        plainOffer(r.offer().sdp(),
                   [](const std::string& track) { return track.size() > 3 ? "video/H264" : ""; }),
        quiet);
    quietAnswer(plain, quiet);
  } else {
    c->handle(r);
  }
  // Ends the client as a room's destructor would, without a callback.
  c->finish(reason::clientInitiated, false);
}

}  // namespace meetrelay::livekit
