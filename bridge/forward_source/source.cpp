/*
 * Builds a GStreamer pipeline that generates a test picture and, optionally, a tone. It encodes
 * them to H.264 and Opus, packetizes them as RTP with chosen SSRCs, and passes them through
 * rtpbin, whose outgoing RTP and RTCP packets reach the caller's handlers via appsinks. start
 * builds the pipeline, attaches the sinks, adds header extensions, shortens the RTCP interval and
 * installs a key-frame counter on the encoder output, all before setting PLAYING. requestKeyFrame
 * sends an upstream force-key-unit event to that encoder pad. stop tears the pipeline down and is
 * also run by the destructor, which keeps impl alive while callbacks can still reach it.
 */
#include "bridge/forward_source/source.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/video/video.h>
#include <sys/random.h>

#include <string>

namespace meetrelay::feed {

// State reached from GStreamer's streaming threads through raw pointers, so it must outlive the
// pipeline.
struct source::impl {
  GstElement* pipeline = nullptr;
  GstPad* encoderOut = nullptr;  // the H.264 encoder's source pad
  // Indexed by slot(). randomSSRC never returns 0, so both entries are nonzero after start.
  uint32_t ssrc[2] = {0, 0};     // by kind: audio, video
  handler rtp, rtcp;
  // Sequence number for force-key-unit events. Pre-increment makes the first one 1.
  std::atomic<unsigned> requestCount{0};
};

namespace {

// Any kind other than audio maps to the video slot.
int slot(rtc::mediaKind kind) {
  return kind == rtc::mediaKind::audio ? 0 : 1;
}

uint32_t randomSSRC() {
  uint32_t v = 0;
  // Falls back to GLib's generator when getrandom fails or returns short, and retries until the
  // value is nonzero.
  while (v == 0) {
    if (getrandom(&v, sizeof v, 0) != sizeof v) v = g_random_int();
  }
  return v;
}

// One per appsink, owned by that sink and deleted through the destroy callback given in attach.
struct sinkContext {
  source::impl* self;
  rtc::mediaKind kind;
  bool rtcp;
};

// Runs on a streaming thread. The span handed to the handler is valid only during the call,
// because the buffer is unmapped right after.
GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
  auto* ctx = static_cast<sinkContext*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  // A null sample means the sink is at EOS or flushing.
  if (!sample) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    // The handler may be an empty std::function, so it is tested before the call.
    const auto& h = ctx->rtcp ? ctx->self->rtcp : ctx->self->rtp;
    if (h) h(ctx->kind, {map.data, map.size});
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void attach(GstElement* pipeline, const char* name, source::impl* self, rtc::mediaKind kind, bool rtcp) {
  // The ref is dropped once the callbacks are set; the pipeline keeps the sink alive.
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), name);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new sinkContext{self, kind, rtcp},
                             [](gpointer p) { delete static_cast<sinkContext*>(p); });
  gst_object_unref(sink);
}

void addExtension(GstElement* payloader, const char* factory, guint id) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  // If the extension's plugin is missing, that extension is simply skipped.
  if (!e) return;
  gst_rtp_header_extension_set_id(GST_RTP_HEADER_EXTENSION(e), id);
  g_signal_emit_by_name(payloader, "add-extension", e);
  gst_object_unref(e);
}

GstPadProbeReturn countKeyFrames(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  // A buffer without the DELTA_UNIT flag is a key frame.
  if (buffer && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
    ++*static_cast<std::atomic<uint64_t>*>(data);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

source::source() : impl_(std::make_unique<impl>()) {}

source::~source() {
  stop();
}

// Static, so a room-side track description needs no running source. Video reports channels as 0.
rtc::codecCapability source::codec(rtc::mediaKind kind) {
  if (kind == rtc::mediaKind::audio) {
    return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};
  }
  // Constrained baseline as WebRTC players announce it; the level may be
  // higher than 3.1 since level asymmetry is allowed.
  return {"video/H264",
          90000,
          0,
          "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
          {{"goog-remb", ""}, {"nack", ""}, {"nack", "pli"}}};
}

uint32_t source::ssrc(rtc::mediaKind kind) const {
  return impl_->ssrc[slot(kind)];
}

std::unique_ptr<source> source::start(const options& o, handler rtp, handler rtcp, rtc::error& err) {
  err = {};
  static std::once_flag once;
  // gst_init runs once per process, however many sources start.
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  std::unique_ptr<source> s(new source());
  impl& self = *s->impl_;
  self.rtp = std::move(rtp);
  self.rtcp = std::move(rtcp);
  // Fresh SSRCs on each start are written into the payloader properties, so the packets match
  // ssrc().
  self.ssrc[0] = randomSSRC();
  self.ssrc[1] = randomSSRC();

  // key-int-max is fps times keyFrameSeconds, e.g. 30 × 10 = 300 frames. Video uses rtpbin session
  // 1 and audio session 0, matching slot().
  std::string desc =
      "rtpbin name=rb "
      "videotestsrc is-live=true pattern=" +
      o.pattern + " ! video/x-raw,format=I420,width=" + std::to_string(o.width) +
      ",height=" + std::to_string(o.height) + ",framerate=" + std::to_string(o.fps) +
      "/1 ! x264enc name=venc tune=zerolatency speed-preset=ultrafast bitrate=" +
      std::to_string(o.videoKbps) + " key-int-max=" + std::to_string(o.fps * o.keyFrameSeconds) +
      " ! video/x-h264,profile=constrained-baseline,stream-format=byte-stream"
      " ! rtph264pay name=vpay pt=96 mtu=1200 config-interval=-1 aggregate-mode=zero-latency ssrc=" +
      std::to_string(self.ssrc[1]) +
      " ! rb.send_rtp_sink_1 "
      "rb.send_rtp_src_1 ! appsink name=vrtp sync=false async=false "
      "rb.send_rtcp_src_1 ! appsink name=vrtcp sync=false async=false ";
  if (o.audio) {
    desc +=
        "audiotestsrc is-live=true wave=sine freq=440 volume=0.3 ! audio/x-raw,rate=48000,channels=2 "
        "! opusenc ! rtpopuspay name=apay pt=111 ssrc=" +
        std::to_string(self.ssrc[0]) +
        " ! rb.send_rtp_sink_0 "
        "rb.send_rtp_src_0 ! appsink name=artp sync=false async=false "
        "rb.send_rtcp_src_0 ! appsink name=artcp sync=false async=false ";
  }
  GError* parseError = nullptr;
  GstElement* pipeline = gst_parse_launch(desc.c_str(), &parseError);
  // Parsing can return a pipeline together with an error, and both cases are treated as failure
  // and released.
  if (!pipeline || parseError) {
    err = rtc::error(std::string("forward source pipeline: ") + (parseError ? parseError->message : "none"));
    if (parseError) g_error_free(parseError);
    if (pipeline) gst_object_unref(pipeline);
    return nullptr;
  }
  self.pipeline = pipeline;
  attach(pipeline, "vrtp", &self, rtc::mediaKind::video, false);
  attach(pipeline, "vrtcp", &self, rtc::mediaKind::video, true);
  if (o.audio) {
    attach(pipeline, "artp", &self, rtc::mediaKind::audio, false);
    attach(pipeline, "artcp", &self, rtc::mediaKind::audio, true);
  }
  if (o.extensions) {
    GstElement* vpay = gst_bin_get_by_name(GST_BIN(pipeline), "vpay");
    addExtension(vpay, "rtphdrexttwcc", 3);
    gst_object_unref(vpay);
    if (o.audio) {
      GstElement* apay = gst_bin_get_by_name(GST_BIN(pipeline), "apay");
      addExtension(apay, "rtphdrextclientaudiolevel", 1);
      addExtension(apay, "rtphdrexttwcc", 3);
      gst_object_unref(apay);
    }
  }
  // Sender reports every second or so instead of every five.
  GstElement* rb = gst_bin_get_by_name(GST_BIN(pipeline), "rb");
  // Both sessions are queried even without audio; a session that does not exist comes back null
  // and is skipped.
  for (guint id : {0u, 1u}) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rb, "get-internal-session", id, &session);
    if (session) {
      g_object_set(session, "rtcp-min-interval", guint64{GST_SECOND}, nullptr);
      g_object_unref(session);
    }
  }
  gst_object_unref(rb);
  GstElement* venc = gst_bin_get_by_name(GST_BIN(pipeline), "venc");
  self.encoderOut = gst_element_get_static_pad(venc, "src");
  gst_object_unref(venc);
  // The probe points at the source's own counter, which lives until the destructor has stopped the
  // pipeline.
  gst_pad_add_probe(self.encoderOut, GST_PAD_PROBE_TYPE_BUFFER, countKeyFrames, &s->keyFrames_, nullptr);

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    err = rtc::error("forward source did not start");
    // The pipeline is already stored in impl, so discarding s runs stop through the destructor.
    return nullptr;
  }
  return s;
}

void source::requestKeyFrame() {
  // Requests are counted even after stop, when no event can be sent.
  ++requests_;
  if (!impl_->encoderOut) return;
  GstEvent* event =
      gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, ++impl_->requestCount);
  gst_pad_send_event(impl_->encoderOut, event);
}

void source::stop() {
  if (!impl_->pipeline) return;
  // Moving to NULL stops the streaming threads before the pipeline is unreffed and its sink
  // contexts are freed.
  gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
  gst_object_unref(impl_->pipeline);
  // Clearing the pointer makes a second stop, such as the destructor's, return at once.
  impl_->pipeline = nullptr;
  if (impl_->encoderOut) gst_object_unref(impl_->encoderOut);
  impl_->encoderOut = nullptr;
}

}  // namespace meetrelay::feed
