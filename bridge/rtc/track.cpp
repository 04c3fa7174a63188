// Codecs, local tracks and senders.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <thread>

#include "bridge/rtc/internal.h"

namespace meetrelay::rtc {

namespace {

// Compares without regard to case. The length check comes first, so strncasecmp never reads past
// the end of a shorter text. An empty prefix always matches.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// At most this many RTCP compounds wait for a reader; older ones are dropped.
constexpr size_t kInboxLimit = 256;

}  // namespace

// gst_init runs exactly once per process, even when several threads create tracks at the same
// time. localTrack::create calls this before building any track.
void initGst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Any kind other than audio is named "video". These lowercase names are compared as MIME prefixes
// by registerCodec and serve as the per-kind keys of the forwarded tracks.
std::string_view kindName(mediaKind kind) {
  return kind == mediaKind::audio ? "audio" : "video";
}

// The final return covers unknown and any value outside the listed enumerators, so the result is
// never an empty name.
std::string_view stateName(peerConnectionState state) {
  switch (state) {
    case peerConnectionState::new_:
      return "new";
    case peerConnectionState::connecting:
      return "connecting";
    case peerConnectionState::connected:
      return "connected";
    case peerConnectionState::disconnected:
      return "disconnected";
    case peerConnectionState::failed:
      return "failed";
    case peerConnectionState::closed:
      return "closed";
    case peerConnectionState::unknown:
      break;
  }
  return "unknown";
}

// The checks run in this order: a slash with a nonempty subtype after it, a type prefix matching
// kind (case ignored, so "VIDEO/VP8" passes for video), a nonzero clock rate, a payload type in
// 96..127, and a payload type not yet used by either kind. The first failing check's error is
// returned. For example, "video/" fails the first check because slash + 1 equals its size of 6.
// The codec is appended only when every check passes.
error mediaEngine::registerCodec(const codecParameters& codec, mediaKind kind) {
  const auto& c = codec.capability;
  auto slash = c.mimeType.find('/');
  if (slash == std::string::npos || slash + 1 == c.mimeType.size()) {
    return error("codec " + c.mimeType + " has no MIME subtype");
  }
  if (!startsWithNoCase(c.mimeType, kindName(kind))) {
    return error("codec " + c.mimeType + " is no " + std::string(kindName(kind)) + " codec");
  }
  if (c.clockRate == 0) return error("codec " + c.mimeType + " has no clock rate");
  if (codec.payloadType < 96 || codec.payloadType > 127) {
    return error("payload type " + std::to_string(codec.payloadType) + " is not dynamic");
  }
  // Both lists are searched, so a payload type already registered for audio is refused for video
  // too.
  for (auto k : {mediaKind::audio, mediaKind::video}) {
    for (const auto& other : codecs(k)) {
      if (other.payloadType == codec.payloadType) {
        return error("payload type " + std::to_string(codec.payloadType) + " is taken");
      }
    }
  }
  codecs(kind).push_back(codec);
  return {};
}

const std::vector<codecParameters>& mediaEngine::codecs(mediaKind kind) const {
  return kind == mediaKind::audio ? audio_ : video_;
}
// The mutable overload picks the same list as the const one. registerCodec and configureNack use
// it to change the lists in place.
std::vector<codecParameters>& mediaEngine::codecs(mediaKind kind) {
  return kind == mediaKind::audio ? audio_ : video_;
}

// Adds plain "nack" and "nack pli" feedback to every registered video codec except video/rtx.
// Entries already present are skipped, so calling this again adds no duplicates. Codecs registered
// after the call are not touched. It always returns no error.
error configureNack(mediaEngine& engine, interceptorRegistry& registry) {
  for (auto& codec : engine.codecs(mediaKind::video)) {
    auto& fb = codec.capability.rtcpFeedback;
    if (strcasecmp(codec.capability.mimeType.c_str(), "video/rtx") == 0) continue;
    for (const feedback& want : {feedback{"nack", ""}, feedback{"nack", "pli"}}) {
      if (std::find(fb.begin(), fb.end(), want) == fb.end()) fb.push_back(want);
    }
  }
  registry.setAnswersNack(true);
  return {};
}

// Takes its own reference on the pad. The destructor releases it, so the caller's reference stays
// its own.
binding::binding(GstPad* pad, mediaKind k, uint32_t s) : out(pad), kind(k), ssrc(s) {
  gst_object_ref(out);
}

// The pad is unlinked from its peer before it is deactivated and its reference dropped. The clock
// and the transceiver are released only if they were ever set.
binding::~binding() {
  if (GstPad* peer = gst_pad_get_peer(out)) {
    gst_pad_unlink(out, peer);
    gst_object_unref(peer);
  }
  gst_pad_set_active(out, FALSE);
  gst_object_unref(out);
  if (clock) gst_object_unref(clock);
  if (transceiver) gst_object_unref(transceiver);
}

// The first push that finds the pad linked caches the peer element's clock and base time. Until
// then, buffers keep their own timestamps. After that, every buffer gets PTS = DTS = clock time
// minus base, clamped at 0: with now 5 s and base 3 s it is 2 s. pushMu serializes the one-time
// lookup and the pushes. gst_pad_push takes the buffer's reference.
GstFlowReturn binding::push(GstBuffer* buffer) {
  std::lock_guard<std::mutex> lock(pushMu);
  if (!clock) {
    if (GstPad* peer = gst_pad_get_peer(out)) {
      if (GstElement* webrtc = gst_pad_get_parent_element(peer)) {
        clock = gst_element_get_clock(webrtc);
        base = gst_element_get_base_time(webrtc);
        gst_object_unref(webrtc);
      }
      gst_object_unref(peer);
    }
  }
  if (clock) {
    GstClockTime now = gst_clock_get_time(clock);
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = now > base ? now - base : 0;
  }
  return gst_pad_push(out, buffer);
}

// Once the binding is closed, packets are dropped silently. At kInboxLimit (256) waiting
// compounds, the oldest is discarded, so a slow reader still gets the newest ones. The notify
// happens after the lock is released.
void binding::deliver(std::vector<rtcpPacket> packets) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    if (inbox.size() >= kInboxLimit) inbox.pop_front();
    inbox.push_back(std::move(packets));
  }
  arrived.notify_one();
}

// Setting closed and clearing the inbox under mu makes every waiting readRTCP wake and return an
// error; notify_all reaches all of them. Clearing live makes writeRTP leave this binding out from
// its next snapshot on.
void binding::close() {
  {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    inbox.clear();
  }
  arrived.notify_all();
  live = false;
}

localTrack::localTrack(codecCapability codec, mediaKind kind, std::string id, std::string streamId)
    : codec_(std::move(codec)),
      kind_(kind),
      id_(std::move(id)),
      streamId_(std::move(streamId)),
      bindings_(std::make_unique<bindings>()) {}

localTrack::~localTrack() = default;

// The kind comes from the "video/" or "audio/" prefix, case ignored. A MIME type of 6 characters
// or fewer (just the prefix, e.g. "audio/") or a zero clock rate is refused as incomplete. err is
// cleared first, so on success it is empty. On failure the result is nullptr with err set.
std::shared_ptr<localTrack> localTrack::create(const codecCapability& codec, std::string id,
                                               std::string streamId, error& err) {
  err = {};
  mediaKind kind;
  if (startsWithNoCase(codec.mimeType, "video/")) {
    kind = mediaKind::video;
  } else if (startsWithNoCase(codec.mimeType, "audio/")) {
    kind = mediaKind::audio;
  } else {
    err = error("codec " + codec.mimeType + " is neither audio nor video");
    return nullptr;
  }
  if (codec.mimeType.size() <= 6 || codec.clockRate == 0) {
    err = error("codec " + codec.mimeType + " is incomplete");
    return nullptr;
  }
  initGst();
  return std::shared_ptr<localTrack>(new localTrack(codec, kind, std::move(id), std::move(streamId)));
}

namespace {

// From this connection of a track on, every other one is sent by a second
// thread.
constexpr size_t kSplitAt = 4;

}  // namespace

void localTrack::bind(const std::shared_ptr<binding>& b) {
  // The thread is chosen once: a connection keeps it for life, so its
  // packets stay in order however many connections come and go.
  static const bool cores = std::thread::hardware_concurrency() > 1;
  std::lock_guard<std::mutex> lock(bindings_->mu);
  // Counting the new one, from the fourth connection on (and only with more than one core)
  // connections alternate. spread is advanced only then, so the 4th stays on this thread, the 5th
  // goes to the second, the 6th stays, and so on. spread never goes back down on unbind.
  const bool many = cores && bindings_->list.size() + 1 >= kSplitAt;
  b->secondLane = many && bindings_->spread++ % 2 == 1;
  bindings_->list.push_back(b);
}

// Removes by pointer identity. A pointer that is not in the list changes nothing. spread is left
// alone, so the remaining connections keep their threads.
void localTrack::unbind(const binding* b) {
  std::lock_guard<std::mutex> lock(bindings_->mu);
  auto& list = bindings_->list;
  std::erase_if(list, [b](const std::shared_ptr<binding>& x) { return x.get() == b; });
}

namespace {

using batch = std::vector<std::pair<std::shared_ptr<binding>, GstBuffer*>>;

// Batches waiting for the second thread before the oldest are dropped.
constexpr size_t kLaneLimit = 256;

// The second sending thread, shared by every track: one wake-up per packet
// instead of one per connection, and both cores send at once.
class lane {
 public:
  static lane& get() {
    // Created on first use and never destroyed.
    static lane* l = new lane();  // lives until exit; its thread is detached
    return *l;
  }
  // When kLaneLimit batches are already waiting, the oldest batch is taken out. Its buffers are
  // unreferenced only after the lock is released, and its binding references go when dropped
  // leaves scope. Until then, none of its packets are sent.
  void put(batch b) {
    batch dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.size() >= kLaneLimit) {
        dropped = std::move(queue_.front());
        queue_.pop_front();
      }
      queue_.push_back(std::move(b));
    }
    cv_.notify_one();
    for (auto& [b, buffer] : dropped) gst_buffer_unref(buffer);
  }

 private:
  // The thread takes one batch under the lock and pushes it with the lock released, so put never
  // waits on a send. The flow results of these pushes are ignored; writeRTP never sees them.
  lane() {
    std::thread([this] {
      for (;;) {
        batch b;
        {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait(lock, [&] { return !queue_.empty(); });
          b = std::move(queue_.front());
          queue_.pop_front();
        }
        for (auto& [binding, buffer] : b) binding->push(buffer);
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<batch> queue_;
};

}  // namespace

error localTrack::writeRTP(const rtpPacket& packet) {
  // The total size is the header plus the payload plus the padding. For example, a 12-byte header,
  // 100 bytes of payload and padding 4 give 116 bytes.
  size_t header = rtpHeaderSize(packet.header);
  size_t size = header + packet.payload.size() + packet.paddingSize;
  error first;
  // Sent on this thread, one connection after the other, and with many
  // connections half of them on the second thread: a hand-over to a
  // streaming thread per connection cost more than the sending itself.
  // The list is copied so that a connection closing meanwhile never waits
  // for a send in flight.
  thread_local std::vector<std::shared_ptr<binding>> live;
  {
    // Bindings whose live flag is cleared are left out of the snapshot, so a closed connection
    // gets nothing from the next packet on. The thread_local vector keeps its capacity between
    // calls on the same thread.
    std::lock_guard<std::mutex> lock(bindings_->mu);
    for (const auto& b : bindings_->list) {
      if (b->live.load(std::memory_order_acquire)) live.push_back(b);
    }
  }
  // Each connection gets its own buffer, because its SSRC and payload type are written into the
  // header. A mapping failure skips only that connection and records an error if none was recorded
  // yet.
  auto bufferFor = [&](const binding& b) -> GstBuffer* {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
      gst_buffer_unref(buffer);
      if (!first) first = error("no memory for an RTP packet");
      return nullptr;
    }
    size_t at = serializeRTPHeader(packet.header, b.ssrc.load(std::memory_order_relaxed),
                                   b.payloadType.load(std::memory_order_relaxed), map.data);
    if (!packet.payload.empty()) std::memcpy(map.data + at, packet.payload.data(), packet.payload.size());
    // RTP padding: zero bytes, and the last byte holds the padding count. In the 116-byte example,
    // bytes 112..115 are zeroed and then byte 115 is set to 4.
    if (packet.paddingSize) {
      std::memset(map.data + at + packet.payload.size(), 0, packet.paddingSize);
      map.data[size - 1] = packet.paddingSize;
    }
    gst_buffer_unmap(buffer, &map);
    return buffer;
  };
  batch handed;
  for (const auto& b : live) {
    if (!b->secondLane) continue;
    if (GstBuffer* buffer = bufferFor(*b)) handed.emplace_back(b, buffer);
  }
  // The second thread's batch is handed over before this thread starts its own pushes, so both
  // threads send at the same time.
  if (!handed.empty()) lane::get().put(std::move(handed));
  for (const auto& b : live) {
    if (b->secondLane) continue;
    GstBuffer* buffer = bufferFor(*b);
    if (!buffer) continue;
    GstFlowReturn flow = b->push(buffer);
    // Only the first failure is returned; later failures of the same packet are not reported.
    if (flow != GST_FLOW_OK && !first) first = error(std::string("RTP not sent: ") + gst_flow_get_name(flow));
  }
  // Clearing drops the snapshot's references but keeps the vector's capacity for the next call.
  live.clear();
  return first;
}

rtpSender::rtpSender(std::shared_ptr<binding> b) : binding_(std::move(b)) {}

rtpSender::~rtpSender() = default;

// An unused binding yields no encodings. Otherwise there is one encoding with the SSRC, the RTX
// SSRC and the payload type read at this moment.
rtpSender::parameters rtpSender::getParameters() const {
  parameters p;
  if (binding_->unused) return p;
  p.encodings.push_back({binding_->ssrc.load(), binding_->rtxSSRC.load(), binding_->payloadType.load()});
  return p;
}

std::shared_ptr<localTrack> rtpSender::track() const {
  return binding_->track;
}

// Blocks until a compound arrives or the binding is closed. Closure is checked first. Compounds
// come out in arrival order, one compound per call.
error rtpSender::readRTCP(std::vector<rtcpPacket>& packets) {
  std::unique_lock<std::mutex> lock(binding_->mu);
  binding_->arrived.wait(lock, [&] { return binding_->closed || !binding_->inbox.empty(); });
  if (binding_->closed) return error("peer connection closed");
  packets = std::move(binding_->inbox.front());
  binding_->inbox.pop_front();
  return {};
}

}  // namespace meetrelay::rtc
