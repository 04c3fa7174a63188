// A peer connection on webrtcbin: one pipeline per connection, one appsrc per
// local track feeding a send-only transceiver.
#include <arpa/inet.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include "bridge/rtc/internal.h"

namespace meetrelay::rtc {

namespace {

// Draws a random SSRC from the kernel and falls back to GLib's generator when getrandom returns
// fewer than four bytes. It loops until the value is nonzero, so 0 is never returned; senderFor
// uses 0 as the "no RTX stream" mark.
uint32_t randomSSRC() {
  uint32_t v = 0;
  while (v == 0) {
    if (getrandom(&v, sizeof v, 0) != sizeof v) v = static_cast<uint32_t>(g_random_int());
  }
  return v;
}

// Returns the part after the first slash, e.g. "video/VP8" gives "VP8"; a string without a slash
// comes back whole.
std::string subtypeOf(const std::string& mime) {
  auto slash = mime.find('/');
  return slash == std::string::npos ? mime : mime.substr(slash + 1);
}

// The caps webrtcbin negotiates a codec from: encoding, clock, channels, the
// format parameters as fields and the feedback as rtcp-fb-* flags.
GstStructure* codecStructure(const codecCapability& c, mediaKind kind, int payloadType) {
  // The MIME subtype is upper-cased for encoding-name, so "video/vp8" with clock 90000 gives
  // encoding-name "VP8" and clock-rate 90000.
  std::string name = subtypeOf(c.mimeType);
  for (auto& ch : name) ch = static_cast<char>(g_ascii_toupper(ch));
  GstStructure* s = gst_structure_new(
      "application/x-rtp", "media", G_TYPE_STRING, std::string(kindName(kind)).c_str(), "encoding-name",
      G_TYPE_STRING, name.c_str(), "clock-rate", G_TYPE_INT, static_cast<int>(c.clockRate), nullptr);
  // A negative payload type leaves the field out; addTrack always passes -1 so that webrtcbin
  // takes the number from the offer.
  if (payloadType >= 0) gst_structure_set(s, "payload", G_TYPE_INT, payloadType, nullptr);
  // Channels are written only for audio with a positive count, e.g. 2 becomes encoding-params "2";
  // video caps never carry the field.
  if (c.channels > 0 && kind == mediaKind::audio) {
    gst_structure_set(s, "encoding-params", G_TYPE_STRING, std::to_string(c.channels).c_str(), nullptr);
  }
  // Splits the fmtp line on ';' into key=value fields. For example, "profile-level-id=42e01f;
  // packetization-mode=1" gives two string fields. Leading spaces are removed from keys but values
  // are kept as written. Items without '=' and items with an empty key are skipped.
  std::string fmtp = c.sdpFmtpLine;
  size_t at = 0;
  while (at < fmtp.size()) {
    size_t end = fmtp.find(';', at);
    if (end == std::string::npos) end = fmtp.size();
    std::string item = fmtp.substr(at, end - at);
    at = end + 1;
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    while (!key.empty() && key.front() == ' ') key.erase(key.begin());
    if (!key.empty()) gst_structure_set(s, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
  }
  // Each feedback entry becomes a boolean flag: type "nack" with parameter "pli" gives
  // "rtcp-fb-nack-pli", and "transport-cc" with no parameter gives "rtcp-fb-transport-cc".
  for (const auto& fb : c.rtcpFeedback) {
    std::string field = "rtcp-fb-" + fb.type + (fb.parameter.empty() ? "" : "-" + fb.parameter);
    gst_structure_set(s, field.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  return s;
}

// Returns an empty string on success. Otherwise it returns a message that starts with `what`. A
// promise that ends without a reply (interrupted or expired) gives "<what> got no reply". A reply
// with an "error" field gives "<what>: <GError message>", and "failed" is used when that field
// holds no GError.
std::string errorOfReply(GstPromise* promise, GstPromiseResult result, const char* what) {
  if (result != GST_PROMISE_RESULT_REPLIED) return std::string(what) + " got no reply";
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* e = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
    std::string message = std::string(what) + ": " + (e ? e->message : "failed");
    if (e) g_error_free(e);
    return message;
  }
  return {};
}

// Maps webrtcbin's connection states one to one. Any value outside the six listed ones becomes
// unknown.
peerConnectionState stateOf(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return peerConnectionState::new_;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return peerConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return peerConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return peerConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return peerConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return peerConnectionState::closed;
  }
  return peerConnectionState::unknown;
}

// Pipelines go to NULL here, off the caller's thread: the caller may be one
// of the pipeline's own threads (a state callback), which would deadlock.
class reaper {
 public:
  // The reaper is allocated once on first use and never destroyed, so its detached thread can
  // never outlive the object it reads.
  static reaper& get() {
    static reaper* r = new reaper();  // lives until exit; its thread is detached
    return *r;
  }
  // `alsoRelease` (may be null) is let go of once the pipeline is down.
  void put(GstElement* pipeline, GstObject* alsoRelease = nullptr) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back({pipeline, alsoRelease});
    }
    cv_.notify_one();
  }

 private:
  reaper() {
    std::thread([this] {
      for (;;) {
        std::pair<GstElement*, GstObject*> p;
        {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait(lock, [&] { return !queue_.empty(); });
          p = queue_.front();
          queue_.pop_front();
        }
        // Setting NULL can block until the pipeline's streaming threads stop, which is why it runs
        // here. The pipeline reference is dropped only after that, and alsoRelease after the
        // pipeline, so rtpbin outlives its parent's shutdown.
        gst_element_set_state(p.first, GST_STATE_NULL);
        gst_object_unref(p.first);
        if (p.second) gst_object_unref(p.second);
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<GstElement*, GstObject*>> queue_;
};

}  // namespace

// Shared state of one connection. GLib signal handlers and pad probes each hold their own
// shared_ptr to it, so it outlives the peerConnection object until the reaper drops the pipeline.
// Fields from mu to offered are read and written under mu, except rtcpStarted, which rtcpMu
// guards.
struct peerConnection::impl {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* rtpbin = nullptr;
  mediaEngine engine;
  interceptorRegistry registry;

  mutable std::mutex mu;
  // Every binding made by addTrack, in order, including those later marked unused; they are never
  // removed.
  std::vector<std::shared_ptr<binding>> senders;
  std::function<void(peerConnectionState)> onState;
  std::function<bool(const rtpHeader&)> sendFilter;
  std::set<GstPad*> filtered;  // rtpbin's send pads that carry the filter's probe (not held)
  std::function<void(std::span<const uint8_t>)> onRTP;
  std::function<void(const std::vector<rtcpPacket>&)> onRTCP;
  std::function<void(unsigned, const std::string&)> onCandidate;
  peerConnectionState state = peerConnectionState::new_;
  bool closed = false;
  // Set at most once, guarded by gatheredSet, because a second set_value on a std::promise throws.
  // Either completed gathering or close sets it.
  std::promise<void> gathered;
  std::shared_future<void> gatheredFuture;
  bool gatheredSet = false;
  GstPad* rtcpOut = nullptr;      // where writeRTCP chains its packets
  std::mutex rtcpMu;              // one writer at a time on rtcpOut
  bool rtcpStarted = false;       // stream-start, caps and segment sent on rtcpOut
  std::set<std::string> offered;  // media names of the remote offer's m-lines

  // The pipeline reference is not released here: close hands it to the reaper. close also moves
  // rtpbin out, so the rtpbin branch only runs for a record that was never closed.
  ~impl() {
    if (rtcpOut) gst_object_unref(rtcpOut);
    if (rtpbin) gst_object_unref(rtpbin);
  }

  // Linear search matching either the media SSRC or a nonzero RTX SSRC, so RTCP about a
  // retransmission stream reaches the sender that owns it. The caller holds mu.
  std::shared_ptr<binding> senderFor(uint32_t ssrc) {
    for (auto& b : senders) {
      if (b->ssrc == ssrc || (b->rtxSSRC != 0 && b->rtxSSRC == ssrc)) return b;
    }
    return nullptr;
  }
};

namespace {

using implRef = std::shared_ptr<peerConnection::impl>;

// Destroy notifier for g_signal_connect_data. It deletes the heap copy of the shared_ptr that each
// connection owns, releasing that connection's hold on impl.
void dropRef(gpointer data, GClosure*) {
  delete static_cast<implRef*>(data);
}
// Same release for pad probes, whose destroy notifier takes one argument.
void dropRefNotify(gpointer data) {
  delete static_cast<implRef*>(data);
}

// Every signal connected through this gets its own heap-allocated implRef as user data, freed by
// dropRef when the handler is disconnected or the object is finalized.
template <typename F>
void connectSignal(gpointer object, const char* name, F callback, const implRef& self) {
  g_signal_connect_data(object, name, G_CALLBACK(callback), new implRef(self), dropRef, GConnectFlags(0));
}

// The handler is copied under mu and called after the lock is released, so it may call back into
// peerConnection methods that lock mu. After close, state changes are dropped and the handler is
// not called.
void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto& self = *static_cast<implRef*>(data);
  GstWebRTCPeerConnectionState raw;
  g_object_get(webrtc, "connection-state", &raw, nullptr);
  peerConnectionState state = stateOf(raw);
  std::function<void(peerConnectionState)> handler;
  {
    std::lock_guard<std::mutex> lock(self->mu);
    if (self->closed) return;
    self->state = state;
    // Reaching connected marks every sender live, including unused ones; senders are never marked
    // not live again here.
    if (state == peerConnectionState::connected) {
      for (auto& b : self->senders) b->live = true;
    }
    handler = self->onState;
  }
  if (handler) handler(state);
}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto& self = *static_cast<implRef*>(data);
  GstWebRTCICEGatheringState state;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  // Only the complete state matters. The promise may already have been set by close, hence the
  // gatheredSet check.
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  std::lock_guard<std::mutex> lock(self->mu);
  if (!self->gatheredSet) {
    self->gatheredSet = true;
    self->gathered.set_value();
  }
}

// RTCP from the remote peer, after SRTP: handed to the senders it is about.
GstPadProbeReturn onIncomingRTCP(GstPad*, GstPadProbeInfo* info, gpointer data) {
  // This is a read-only buffer probe, so it always returns OK and the RTCP still flows on into
  // rtpbin.
  auto& self = *static_cast<implRef*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  std::vector<rtcpPacket> packets;
  parseRTCP({map.data, map.size}, packets);  // keep what parsed before an error
  gst_buffer_unmap(buffer, &map);
  std::vector<std::pair<std::shared_ptr<binding>, std::vector<rtcpPacket>>> out;
  std::function<void(const std::vector<rtcpPacket>&)> all;
  {
    std::lock_guard<std::mutex> lock(self->mu);
    all = self->onRTCP;
    // Each packet goes to one sender only: the first of its destination SSRCs that names a sender
    // wins, thanks to the break. Packets for the same sender are grouped in arrival order, and
    // packets naming no sender go only to the onRTCP handler.
    for (auto& p : packets) {
      for (uint32_t ssrc : destinationSSRC(p)) {
        auto b = self->senderFor(ssrc);
        if (!b) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](auto& e) { return e.first == b; });
        if (it == out.end()) it = out.insert(out.end(), {b, {}});
        it->second.push_back(p);
        break;
      }
    }
  }
  // Delivery and the connection-wide handler run outside mu, so they may call back into this
  // connection.
  for (auto& [b, list] : out) b->deliver(std::move(list));
  if (all && !packets.empty()) all(packets);
  return GST_PAD_PROBE_OK;
}

// RTP from the remote peer, after SRTP. With a handler the packets end here:
// the receiving side relays them as they are, without webrtcbin's jitter
// buffer and depayloading behind this pad.
GstPadProbeReturn onIncomingRTP(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& self = *static_cast<implRef*>(data);
  std::function<void(std::span<const uint8_t>)> handler;
  {
    std::lock_guard<std::mutex> lock(self->mu);
    handler = self->onRTP;
  }
  if (!handler) return GST_PAD_PROBE_OK;
  // Each buffer is mapped only for the length of the handler call, so the span must not be kept
  // after the handler returns.
  auto one = [&](GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    handler({map.data, map.size});
    gst_buffer_unmap(buffer, &map);
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    one(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) one(gst_buffer_list_get(list, i));
  } else {
    return GST_PAD_PROBE_OK;
  }
  // Dropping ends the buffer or list here, so nothing reaches rtpbin's receive path while a
  // handler is set.
  return GST_PAD_PROBE_DROP;
}

// The handler is copied under mu. Candidates that arrive after close, or with a null string, are
// not passed on.
void onLocalCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto& self = *static_cast<implRef*>(data);
  std::function<void(unsigned, const std::string&)> handler;
  {
    std::lock_guard<std::mutex> lock(self->mu);
    if (self->closed) return;
    handler = self->onCandidate;
  }
  if (handler && candidate) handler(mline, candidate);
}

// A buffer that cannot be mapped or parsed as RTP is let through. Only a parsed header the filter
// rejects drops the packet, because parseRTP's error is empty on success.
bool passesFilter(const std::function<bool(const rtpHeader&)>& filter, GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return true;
  rtpPacket p;
  bool pass = true;
  if (!parseRTP({map.data, map.size}, p)) pass = filter(p.header);
  gst_buffer_unmap(buffer, &map);
  return pass;
}

GstPadProbeReturn onOutgoingRTP(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& self = *static_cast<implRef*>(data);
  std::function<bool(const rtpHeader&)> filter;
  {
    std::lock_guard<std::mutex> lock(self->mu);
    filter = self->sendFilter;
  }
  // Probes stay on their pads after the filter is cleared; with no filter they pass everything.
  if (!filter) return GST_PAD_PROBE_OK;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    return passesFilter(filter, GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  }
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    // The list is made writable before removal, and the probe's data is replaced because the
    // writable list may be a new copy.
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    // Walks from the end so a removal never shifts an index not yet visited. For a list of 3 the
    // order is 2, 1, 0.
    for (guint i = gst_buffer_list_length(list); i-- > 0;) {
      if (!passesFilter(filter, gst_buffer_list_get(list, i))) gst_buffer_list_remove(list, i, 1);
    }
  }
  return GST_PAD_PROBE_OK;
}

// The session's own sources send no RTCP: the relayed sender reports are the
// only ones the player gets (see writeRTCP).
void onNewSenderSSRC(GstElement* rtpbin, guint sessionId, guint ssrc, gpointer) {
  // Both the session and the source come back as references and are released on every path. The
  // property is set only where the source class has it.
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", sessionId, &session);
  if (!session) return;
  GObject* source = nullptr;
  g_signal_emit_by_name(session, "get-source-by-ssrc", ssrc, &source);
  if (source) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(source), "disable-rtcp")) {
      g_object_set(source, "disable-rtcp", TRUE, nullptr);
    }
    g_object_unref(source);
  }
  g_object_unref(session);
}

// The send filter is a test hook: its probe is put on a sending pad only
// once a filter is set, since any probe slows every packet's push. The
// caller holds `self->mu`.
void filterSending(const implRef& self, GstPad* pad) {
  // The insert fails for a pad already in the set, so each send pad gets at most one probe,
  // whether it is reached here from onRtpbinPad or from setSendFilter.
  if (!self->filtered.insert(pad).second) return;
  gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    onOutgoingRTP, new implRef(self), dropRefNotify);
}

void onRtpbinPad(GstElement*, GstPad* pad, gpointer data) {
  auto& self = *static_cast<implRef*>(data);
  gchar* name = gst_pad_get_name(pad);
  std::string n = name;
  g_free(name);
  // rfind with position 0 is a prefix test: recv_rtcp_sink_N gets the RTCP router, recv_rtp_sink_N
  // the RTP handler, and send_rtp_src_N the send filter if one is set.
  if (n.rfind("recv_rtcp_sink_", 0) == 0) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onIncomingRTCP, new implRef(self), dropRefNotify);
  } else if (n.rfind("recv_rtp_sink_", 0) == 0) {
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onIncomingRTP, new implRef(self), dropRefNotify);
  } else if (n.rfind("send_rtp_src_", 0) == 0) {
    std::lock_guard<std::mutex> lock(self->mu);
    if (self->sendFilter) filterSending(self, pad);
  }
}

// Our source pads are live and add no latency; everything else as any pad.
gboolean answerSourceQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
  // Reports a live source with 0 minimum and no maximum latency; every other query takes the
  // default path.
  if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
    gst_query_set_latency(query, TRUE, 0, GST_CLOCK_TIME_NONE);
    return TRUE;
  }
  return gst_pad_query_default(pad, parent, query);
}

// The answer's payload type for the codec and the retransmission SSRC that
// webrtcbin announced for the transceiver's m-line; its RTX payload type and
// the retransmission buffer are webrtcbin's own.
void readNegotiated(const GstSDPMessage* sdp, guint mline, const codecCapability& codec, binding& b) {
  // A transceiver without a valid m-line index, for example G_MAXUINT when none was read, leaves
  // the binding unchanged.
  if (mline >= gst_sdp_message_medias_len(sdp)) return;
  const GstSDPMedia* media = gst_sdp_message_get_media(sdp, mline);
  std::string want = subtypeOf(codec.mimeType);
  int pt = -1;
  // Takes the first listed format whose rtpmap names the codec, without regard to case. For
  // example, "a=rtpmap:96 VP8/90000" has value "96 VP8/90000": atoi gives 96, the name is "VP8",
  // and it matches "video/vp8", so pt becomes 96. The outer loop stops once pt is found.
  for (guint i = 0; i < gst_sdp_media_formats_len(media) && pt < 0; ++i) {
    int format = atoi(gst_sdp_media_get_format(media, i));
    const gchar* rtpmap;
    for (guint j = 0; (rtpmap = gst_sdp_media_get_attribute_val_n(media, "rtpmap", j)); ++j) {
      const char* space = strchr(rtpmap, ' ');
      if (atoi(rtpmap) != format || !space) continue;
      std::string name(space + 1);
      name = name.substr(0, name.find('/'));
      if (strcasecmp(name.c_str(), want.c_str()) == 0) pt = format;
    }
  }
  if (pt >= 0) b.payloadType = static_cast<uint8_t>(pt);
  // a=ssrc-group:FID <media> <rtx> names the retransmission stream.
  const gchar* group;
  // For "FID 1234 5678" with b.ssrc 1234, rtxSSRC becomes 5678. Groups whose first SSRC is another
  // stream are ignored, and the last matching group wins.
  for (guint j = 0; (group = gst_sdp_media_get_attribute_val_n(media, "ssrc-group", j)); ++j) {
    unsigned long first = 0, second = 0;
    if (sscanf(group, "FID %lu %lu", &first, &second) == 2 && first == b.ssrc) {
      b.rtxSSRC = static_cast<uint32_t>(second);
    }
  }
}

}  // namespace

peerConnection::peerConnection() = default;

// Closing is idempotent, so an explicit close before destruction makes this a no-op.
peerConnection::~peerConnection() {
  close();
}

std::shared_ptr<peerConnection> peerConnection::create(const mediaEngine& engine,
                                                       const settingEngine& settings,
                                                       const interceptorRegistry& registry,
                                                       const configuration& config, error& err) {
  err = {};
  initGst();
  // Configurations asking for ICE servers or mDNS candidates are refused before any pipeline is
  // built.
  if (!config.iceServers.empty()) {
    err = error("ICE servers are not supported");
    return nullptr;
  }
  if (settings.multicastDns) {
    err = error("multicast DNS candidates are not supported");
    return nullptr;
  }
  // The interface addresses ICE may gather on; listing them turns off
  // libnice's own discovery, which would take every interface.
  bool udp4 = std::find(settings.networkTypes.begin(), settings.networkTypes.end(), networkType::udp4) !=
              settings.networkTypes.end();
  bool udp6 = std::find(settings.networkTypes.begin(), settings.networkTypes.end(), networkType::udp6) !=
              settings.networkTypes.end();
  std::vector<std::string> addresses;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      int family = i->ifa_addr->sa_family;
      if ((family == AF_INET && !udp4) || (family == AF_INET6 && !udp6)) continue;
      // Only IPv4 and IPv6 entries are considered; the line above has already removed families the
      // settings leave out.
      if (family != AF_INET && family != AF_INET6) continue;
      if ((i->ifa_flags & IFF_LOOPBACK) && !settings.includeLoopbackCandidate) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* a =
          family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
      if (!inet_ntop(family, a, text, sizeof text)) continue;
      // IPv6 link-local addresses are never offered, whatever the filter says.
      if (family == AF_INET6 &&
          IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr))
        continue;
      if (settings.ipFilter && !settings.ipFilter(text)) continue;
      // An address seen on several entries is added once.
      if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(text);
    }
    freeifaddrs(ifs);
  }
  if (addresses.empty()) {
    err = error("no interface address admitted for ICE");
    return nullptr;
  }

  // shared_ is set only on success, so a failed create destroys pc with a null shared_ and close
  // returns at once.
  auto pc = std::shared_ptr<peerConnection>(new peerConnection());
  auto self = std::make_shared<impl>();
  self->engine = engine;
  self->registry = registry;
  // get_future may be called only once; the shared_future copy is what gatheringCompletePromise
  // hands out.
  self->gatheredFuture = self->gathered.get_future().share();

  self->pipeline = gst_pipeline_new(nullptr);
  self->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!self->pipeline || !self->webrtc) {
    if (self->pipeline) gst_object_unref(self->pipeline);
    err = error("webrtcbin is not installed");
    return nullptr;
  }
  gst_bin_add(GST_BIN(self->pipeline), self->webrtc);
  // Max-bundle puts all media on one transport, which the send_rtcp_src_0 lookup in writeRTCP
  // depends on.
  g_object_set(self->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  // g_object_get returns a reference to the ICE agent, released on both the success and failure
  // paths.
  GstObject* ice = nullptr;
  g_object_get(self->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    bool tcp = std::find(settings.networkTypes.begin(), settings.networkTypes.end(), networkType::tcp4) !=
                   settings.networkTypes.end() ||
               std::find(settings.networkTypes.begin(), settings.networkTypes.end(), networkType::tcp6) !=
                   settings.networkTypes.end();
    GObjectClass* klass = G_OBJECT_GET_CLASS(ice);
    // Each property is set only where the agent's class has it. Port limits are applied only when
    // nonzero, so 0 leaves the agent's default range.
    if (g_object_class_find_property(klass, "ice-tcp")) g_object_set(ice, "ice-tcp", tcp, nullptr);
    if (g_object_class_find_property(klass, "ice-udp")) g_object_set(ice, "ice-udp", udp4 || udp6, nullptr);
    if (settings.portMin) g_object_set(ice, "min-rtp-port", guint{settings.portMin}, nullptr);
    if (settings.portMax) g_object_set(ice, "max-rtp-port", guint{settings.portMax}, nullptr);
    if (g_object_class_find_property(klass, "agent")) {
      GObject* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent) {
        // No port mapping requests to routers: nothing leaves this host.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) {
          g_object_set(agent, "upnp", FALSE, nullptr);
        }
        g_object_unref(agent);
      }
    }
    // Any address the agent refuses fails the whole connection; the pipeline, which also owns
    // webrtc, is released here.
    for (const auto& a : addresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &added);
      if (!added) {
        gst_object_unref(ice);
        gst_object_unref(self->pipeline);
        err = error("ICE refused the address " + a);
        return nullptr;
      }
    }
    gst_object_unref(ice);
  }

  // gst_bin_get_by_name returns a reference, released in ~impl or by the reaper after close.
  self->rtpbin = gst_bin_get_by_name(GST_BIN(self->webrtc), "rtpbin");
  if (self->rtpbin) {
    connectSignal(self->rtpbin, "pad-added", onRtpbinPad, self);
    // This handler takes no user data, so it holds no reference to impl.
    g_signal_connect(self->rtpbin, "on-new-sender-ssrc", G_CALLBACK(onNewSenderSSRC), nullptr);
  }
  connectSignal(self->webrtc, "notify::connection-state", onConnectionState, self);
  connectSignal(self->webrtc, "notify::ice-gathering-state", onGatheringState, self);
  connectSignal(self->webrtc, "on-ice-candidate", onLocalCandidate, self);

  // A pipeline that cannot reach PLAYING is set back to NULL before its reference is dropped.
  if (gst_element_set_state(self->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(self->pipeline, GST_STATE_NULL);
    gst_object_unref(self->pipeline);
    err = error("the connection's pipeline did not start");
    return nullptr;
  }
  pc->shared_ = self;
  return pc;
}

}  // namespace meetrelay::rtc

namespace meetrelay::rtc {

// A registered codec must match the track's MIME type without regard to case and its clock rate
// too. The lock is then held to the end, so close cannot run halfway through. On failure err is
// set and null returned.
std::shared_ptr<rtpSender> peerConnection::addTrack(const std::shared_ptr<localTrack>& track, error& err) {
  err = {};
  auto& self = shared_;
  if (!track) {
    err = error("no track");
    return nullptr;
  }
  const codecCapability& codec = track->codec();
  mediaKind kind = track->kind();
  const codecParameters* registered = nullptr;
  for (const auto& c : self->engine.codecs(kind)) {
    if (strcasecmp(c.capability.mimeType.c_str(), codec.mimeType.c_str()) == 0 &&
        c.capability.clockRate == codec.clockRate) {
      registered = &c;
      break;
    }
  }
  if (!registered) {
    err = error("codec " + codec.mimeType + " is not registered");
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(self->mu);
  if (self->closed) {
    err = error("peer connection closed");
    return nullptr;
  }
  uint32_t ssrc;
  // Redraws until no sender uses the value as its media or RTX SSRC.
  do ssrc = randomSSRC();
  while (self->senderFor(ssrc));

  // No payload type in the caps: webrtcbin intersects them with the offer,
  // whose numbers are the ones the answer uses.
  GstStructure* s = codecStructure(codec, kind, -1);
  gst_structure_set(s, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  GstCaps* caps = gst_caps_new_full(s, nullptr);
  // A pad of our own rather than a source element: the relay's thread
  // pushes through webrtcbin itself, without a streaming thread to wake.
  GstPadTemplate* templ = gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps);
  // The template's reference is dropped once the pad exists; the pad keeps what it needs.
  GstPad* out = gst_pad_new_from_template(templ, nullptr);
  gst_object_unref(templ);
  gst_pad_set_query_function(out, answerSourceQuery);
  gst_pad_set_active(out, TRUE);
  // Sent ahead of the first packet, once the connection is up.
  gst_pad_store_sticky_event(out, gst_event_new_stream_start(("meetrelay-" + std::to_string(ssrc)).c_str()));
  gst_pad_store_sticky_event(out, gst_event_new_caps(caps));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_store_sticky_event(out, gst_event_new_segment(&segment));
  gst_caps_unref(caps);
  auto b = std::make_shared<binding>(out, kind, ssrc);
  gst_object_unref(out);
  // A new sink pad is requested per track; webrtcbin makes a transceiver for it, read back through
  // the pad's "transceiver" property.
  GstPad* sink = gst_element_request_pad_simple(self->webrtc, "sink_%u");
  bool linked = sink && gst_pad_link(out, sink) == GST_PAD_LINK_OK;
  GstObject* transceiver = nullptr;
  if (linked) g_object_get(sink, "transceiver", &transceiver, nullptr);
  // On failure the sink is unlinked and released so webrtcbin keeps no transceiver for this track.
  // The reference held by b is the only one left on the pad.
  if (!linked || !transceiver) {
    if (transceiver) gst_object_unref(transceiver);
    if (sink) {
      if (linked) gst_pad_unlink(out, sink);
      gst_element_release_request_pad(self->webrtc, sink);
      gst_object_unref(sink);
    }
    err = error("webrtcbin took no track");
    return nullptr;
  }
  gst_object_unref(sink);
  // The preferences list every registered codec of this kind except RTX, each carrying this
  // sender's SSRC, so webrtcbin can pick any of them while the answer still names this SSRC.
  GstCaps* prefs = gst_caps_new_empty();
  for (const auto& c : self->engine.codecs(kind)) {
    if (strcasecmp(c.capability.mimeType.c_str(), "video/rtx") == 0) continue;
    GstStructure* pref = codecStructure(c.capability, kind, -1);
    gst_structure_set(pref, "ssrc", G_TYPE_UINT, ssrc, nullptr);
    gst_caps_append_structure(prefs, pref);
  }
  g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               prefs, nullptr);
  gst_caps_unref(prefs);
  // NACK answering is turned on only for video, only when the interceptor registry answers NACKs,
  // and only where the transceiver has the property.
  if (kind == mediaKind::video && self->registry.answersNack() &&
      g_object_class_find_property(G_OBJECT_GET_CLASS(transceiver), "do-nack")) {
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
  }
  // The transceiver reference from g_object_get is kept in the binding.
  b->transceiver = transceiver;
  b->track = track;
  self->senders.push_back(b);
  // The track is bound after the binding is registered, so writes through the track already find
  // it in senders.
  track->bind(b);
  return std::shared_ptr<rtpSender>(new rtpSender(b));
}

namespace {

// Validates the text itself: unreadable text and descriptions with no m-line are refused before
// webrtcbin sees them. It then applies the description through the named signal and waits for
// webrtcbin's reply.
error describe(GstElement* webrtc, const char* signal, GstWebRTCSDPType type, const std::string& text) {
  GstSDPMessage* sdp = nullptr;
  // The parser asserts on an empty text instead of failing.
  if (text.empty()) return error("empty SDP");
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || !sdp) {
    return error("unreadable SDP");
  }
  if (gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    return error("SDP without media");
  }
  GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(type, sdp);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, signal, d, promise);
  // This waits synchronously, so the calling thread blocks until webrtcbin has applied the
  // description.
  GstPromiseResult result = gst_promise_wait(promise);
  std::string message = errorOfReply(promise, result, signal);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(d);
  return message.empty() ? error() : error(message);
}

// Returns an empty string for a null description or one without an SDP message.
std::string textOf(GstWebRTCSessionDescription* d) {
  if (!d || !d->sdp) return {};
  gchar* text = gst_sdp_message_as_text(d->sdp);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

namespace {

// The trailing space anchors the match: SSRC 1234 looks for "a=ssrc:1234 ", so a line for SSRC
// 12345 does not count.
bool inAnswer(const std::string& sdp, const binding& b) {
  return sdp.find("a=ssrc:" + std::to_string(b.ssrc.load()) + " ") != std::string::npos;
}

error noStream(const binding& b) {
  return error("the offer takes no " + std::string(kindName(b.kind)) + " stream of " +
               b.track->codec().mimeType);
}

// webrtcbin aborts the process (an assertion) when a description leaves out
// a transceiver whose sink pad is linked, so such an answer is refused
// before webrtcbin sees it. A sender is in the answer when its SSRC is.
error leavesOutASender(const std::string& sdp, const std::vector<std::shared_ptr<binding>>& senders) {
  // Senders already set aside as unused are not required to appear.
  for (const auto& b : senders) {
    if (!b->unused && !inAnswer(sdp, *b)) return noStream(*b);
  }
  return {};
}

// A player may want fewer kinds than are forwarded (a picture without
// sound): senders of a kind the offer has no section for stay out of the
// session, their webrtcbin pads released so that the answer may leave them
// out. A kind the offer has a section for but no common codec is an error.
error setAsideUnoffered(peerConnection::impl& self, const std::string& answer,
                        std::vector<std::shared_ptr<binding>>& aside) {
  {
    // Used senders are counted so that an answer leaving out every one of them is an error, not an
    // empty session. For example, audio and video senders against a video-only offer: audio is
    // missing from the answer and has no offered section, so it goes aside. One of two is aside,
    // which is allowed.
    std::lock_guard<std::mutex> lock(self.mu);
    size_t used = 0;
    for (const auto& b : self.senders) {
      if (b->unused) continue;
      ++used;
      if (inAnswer(answer, *b)) continue;
      if (self.offered.count(std::string(kindName(b->kind)))) return noStream(*b);
      aside.push_back(b);
    }
    if (used > 0 && aside.size() == used) return error("the offer takes none of the streams");
  }
  // Pad release happens outside mu because webrtcbin may take its own locks while releasing.
  for (const auto& b : aside) {
    if (GstPad* peer = gst_pad_get_peer(b->out)) {
      gst_pad_unlink(b->out, peer);
      gst_element_release_request_pad(self.webrtc, peer);
      gst_object_unref(peer);
    }
    b->unused = true;
    b->close();
  }
  return {};
}

// The media names of the description's m-lines.
std::set<std::string> mediaOf(const std::string& sdp) {
  std::set<std::string> out;
  // Scans line by line. "m=video 9 UDP/TLS/RTP/SAVPF 96" yields "video"; an m-line without a space
  // before its end is skipped.
  for (size_t at = 0; at < sdp.size();) {
    size_t end = sdp.find('\n', at);
    if (end == std::string::npos) end = sdp.size();
    if (sdp.compare(at, 2, "m=") == 0) {
      size_t space = sdp.find(' ', at);
      if (space != std::string::npos && space < end) out.insert(sdp.substr(at + 2, space - at - 2));
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

error peerConnection::setRemoteDescription(const sessionDescription& offer) {
  // Only remote offers are accepted, and only on an open connection.
  if (offer.kind != sessionDescription::type::offer) return error("only offers are answered");
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->closed) return error("peer connection closed");
  }
  if (error e = describe(shared_->webrtc, "set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, offer.sdp)) {
    return e;
  }
  std::lock_guard<std::mutex> lock(shared_->mu);
  // The offered media names are recorded only after webrtcbin accepted the offer;
  // setAsideUnoffered reads them.
  shared_->offered = mediaOf(offer.sdp);
  return {};
}

error peerConnection::createAnswer(sessionDescription& answer) {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->closed) return error("peer connection closed");
  }
  GstPromise* promise = gst_promise_new();
  // A null options structure uses webrtcbin's defaults; the answer comes back in the reply's
  // "answer" field.
  g_signal_emit_by_name(shared_->webrtc, "create-answer", nullptr, promise);
  GstPromiseResult result = gst_promise_wait(promise);
  std::string message = errorOfReply(promise, result, "create-answer");
  if (message.empty()) {
    GstWebRTCSessionDescription* d = nullptr;
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
    if (!d) message = "create-answer gave no answer";
    // The answer is assigned even when the reply held no description, in which case its text is
    // empty.
    answer = {sessionDescription::type::answer, textOf(d)};
    if (d) gst_webrtc_session_description_free(d);
  }
  gst_promise_unref(promise);
  if (!message.empty()) return error(message);
  std::vector<std::shared_ptr<binding>> aside;
  // Senders whose kind was not offered are dropped from the session and unbound from their tracks.
  // The unbind runs outside mu because setAsideUnoffered has released it.
  error e = setAsideUnoffered(*shared_, answer.sdp, aside);
  for (const auto& b : aside) b->track->unbind(b.get());
  return e;
}

// The future becomes ready when ICE gathering completes or when the connection closes, whichever
// comes first.
std::shared_future<void> peerConnection::gatheringCompletePromise() {
  return shared_->gatheredFuture;
}

error peerConnection::setLocalDescription(const sessionDescription& answer) {
  if (answer.kind != sessionDescription::type::answer) return error("only answers are sent");
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->closed) return error("peer connection closed");
    // The check runs before webrtcbin sees the answer because a linked transceiver missing from it
    // would abort the process.
    if (error e = leavesOutASender(answer.sdp, shared_->senders)) return e;
  }
  if (error e = describe(shared_->webrtc, "set-local-description", GST_WEBRTC_SDP_TYPE_ANSWER, answer.sdp)) {
    return e;
  }
  GstWebRTCSessionDescription* d = nullptr;
  // The applied description is read back, not the caller's text, because webrtcbin's own copy
  // carries the final payload types and SSRC groups.
  g_object_get(shared_->webrtc, "local-description", &d, nullptr);
  if (!d) return error("no local description after setting it");
  error missing;
  std::lock_guard<std::mutex> lock(shared_->mu);
  for (auto& b : shared_->senders) {
    if (b->unused) continue;
    guint mline = G_MAXUINT;
    // mline stays G_MAXUINT when the transceiver has no index, and readNegotiated then leaves the
    // binding unchanged.
    g_object_get(b->transceiver, "mlineindex", &mline, nullptr);
    readNegotiated(d->sdp, mline, b->track->codec(), *b);
    // webrtcbin answers an m-line it has no sender for as receive-only and
    // leaves the track out; such an answer sends nothing of the track.
    if (b->payloadType == 0 && !missing) {
      missing = noStream(*b);
    }
  }
  gst_webrtc_session_description_free(d);
  return missing;
}

// The type is always answer; the text is empty when no local description is set.
sessionDescription peerConnection::localDescription() const {
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(shared_->webrtc, "local-description", &d, nullptr);
  sessionDescription out{sessionDescription::type::answer, textOf(d)};
  if (d) gst_webrtc_session_description_free(d);
  return out;
}

void peerConnection::onConnectionStateChange(std::function<void(peerConnectionState)> handler) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->onState = std::move(handler);
}

peerConnectionState peerConnection::connectionState() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->state;
}

// Probes are added to the send pads that exist now; onRtpbinPad adds them to pads created later.
// Clearing the filter removes no probe, so the existing ones simply pass everything.
void peerConnection::setSendFilter(std::function<bool(const rtpHeader&)> filter) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->sendFilter = std::move(filter);
  if (!shared_->sendFilter || !shared_->rtpbin) return;
  GstIterator* pads = gst_element_iterate_src_pads(shared_->rtpbin);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
    auto* pad = GST_PAD(g_value_get_object(&item));
    gchar* name = gst_pad_get_name(pad);
    if (g_str_has_prefix(name, "send_rtp_src_")) filterSending(shared_, pad);
    g_free(name);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(pads);
}

// The probes copy the handler under mu on every buffer, so a new handler takes effect with the
// next packet.
void peerConnection::onRTP(std::function<void(std::span<const uint8_t>)> handler) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->onRTP = std::move(handler);
}

void peerConnection::onRTCP(std::function<void(const std::vector<rtcpPacket>&)> handler) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->onRTCP = std::move(handler);
}

void peerConnection::onICECandidate(std::function<void(unsigned, const std::string&)> handler) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->onCandidate = std::move(handler);
}

error peerConnection::addICECandidate(unsigned mline, const std::string& candidate) {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->closed) return error("peer connection closed");
  }
  // webrtcbin wants the attribute form; an empty text ends the remote's candidates.
  std::string text = candidate.rfind("a=", 0) == 0 ? candidate.substr(2) : candidate;
  // The m-line index is passed through as given; a null text tells webrtcbin the remote has no
  // more candidates.
  g_signal_emit_by_name(shared_->webrtc, "add-ice-candidate", mline, text.empty() ? nullptr : text.c_str());
  return {};
}

error peerConnection::writeRTCP(const std::vector<rtcpPacket>& packets) {
  // An empty serialization is refused before any pipeline access.
  std::vector<uint8_t> bytes = serializeRTCP(packets);
  if (bytes.empty()) return error("no RTCP packet to send");
  GstPad* out = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->closed) return error("peer connection closed");
    if (shared_->state != peerConnectionState::connected) return error("peer connection not connected");
    // The RTCP path is looked up lazily, as the peer of rtpbin's first session send pad, and
    // cached with its reference held by impl until destruction.
    if (!shared_->rtcpOut && shared_->rtpbin) {
      GstPad* src = gst_element_get_static_pad(shared_->rtpbin, "send_rtcp_src_0");
      if (src) {
        shared_->rtcpOut = gst_pad_get_peer(src);
        gst_object_unref(src);
      }
    }
    if (!shared_->rtcpOut) return error("no RTCP path");
    // A reference is taken under mu so the pad stays valid while it is pushed to outside that
    // lock.
    out = GST_PAD(gst_object_ref(shared_->rtcpOut));
  }
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  GstFlowReturn flow;
  {
    // The session's own sources send no RTCP, so nothing has opened this
    // stream yet: the first write does.
    std::lock_guard<std::mutex> lock(shared_->rtcpMu);
    if (!shared_->rtcpStarted) {
      gst_pad_send_event(out, gst_event_new_stream_start("meetrelay-rtcp"));
      GstCaps* caps = gst_caps_new_empty_simple("application/x-rtcp");
      gst_pad_send_event(out, gst_event_new_caps(caps));
      gst_caps_unref(caps);
      GstSegment segment;
      gst_segment_init(&segment, GST_FORMAT_TIME);
      gst_pad_send_event(out, gst_event_new_segment(&segment));
      shared_->rtcpStarted = true;
    }
    // gst_pad_chain takes ownership of the buffer whatever the flow result.
    flow = gst_pad_chain(out, buffer);
  }
  gst_object_unref(out);
  // Any non-OK flow, including flushing or not-linked, becomes an error carrying GStreamer's flow
  // name.
  if (flow != GST_FLOW_OK) return error(std::string("RTCP not sent: ") + gst_flow_get_name(flow));
  return {};
}

error peerConnection::close() {
  // A connection whose create failed has no shared record, so there is nothing to close.
  if (!shared_) return {};
  std::vector<std::shared_ptr<binding>> senders;
  GstElement* rtpbin = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->closed) return {};
    shared_->closed = true;
    // The state becomes closed without calling the state handler, and later webrtcbin
    // notifications are ignored.
    shared_->state = peerConnectionState::closed;
    senders = shared_->senders;
    // rtpbin's signal handlers own references to this record; with the
    // record owning rtpbin neither would ever be freed, and every closed
    // connection would keep its sockets and threads.
    std::swap(rtpbin, shared_->rtpbin);
    // Setting the gathered promise here wakes anyone waiting on gatheringCompletePromise even if
    // gathering never completed.
    if (!shared_->gatheredSet) {
      shared_->gatheredSet = true;
      shared_->gathered.set_value();
    }
  }
  // Senders are closed and unbound outside mu, so track callbacks may run without holding the
  // connection's lock.
  for (auto& b : senders) {
    b->close();
    b->track->unbind(b.get());
  }
  // The reaper owns the pipeline's reference (and rtpbin's) now.
  reaper::get().put(shared_->pipeline, rtpbin ? GST_OBJECT(rtpbin) : nullptr);
  return {};
}

}  // namespace meetrelay::rtc
