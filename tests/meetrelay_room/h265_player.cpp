/*
 * A WHEP player built on GStreamer that receives H.265 and counts pictures without decoding them.
 * start builds a pipeline around a webrtcbin, adds a receive-only H.265 transceiver, sets the
 * pipeline playing and runs the WHEP exchange. When webrtcbin adds a source pad, onPad links a
 * depayload-and-parse bin ending in a fakesink, and a probe on that sink counts each picture on
 * the streaming thread, taking the size from the first one's caps. writeH265 is separate: it
 * encodes a moving test pattern to an Annex B file and blocks until the file is done.
 */
#include "tests/meetrelay_room/h265_player.h"

#include "tests/bridge_rtc/gst_whep.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

namespace roomtest {

namespace {

// Runs on the streaming thread for each buffer that reaches the fakesink, and with alignment=au
// each buffer is one picture. Only when fetch_add returns 0, so only for the first picture, is the
// size read from the negotiated caps; a missing field leaves 0 in width_ or height_.
GstPadProbeReturn onPicture(GstPad* pad, GstPadProbeInfo*, gpointer data) {
  auto& self = *static_cast<h265Player*>(data);
  if (self.pictures_.fetch_add(1) == 0) {
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      int w = 0, h = 0;
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      gst_structure_get_int(s, "width", &w);
      gst_structure_get_int(s, "height", &h);
      self.width_ = w;
      self.height_ = h;
      gst_caps_unref(caps);
    }
  }
  return GST_PAD_PROBE_OK;
}

// Allocated per player in start and freed by the destroy callback given to g_signal_connect_data.
struct padContext {
  GstElement* pipeline;
  h265Player* player;
};

void onPad(GstElement*, GstPad* pad, gpointer data) {
  // Only source pads, which carry an incoming stream, get a parsing bin.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto* c = static_cast<padContext*>(data);
  GError* err = nullptr;
  // TRUE ghosts the bin's unlinked pads, which gives the bin the "sink" pad linked below; if
  // parsing the description fails, the pad stays unlinked and nothing is counted.
  GstElement* bin = gst_parse_bin_from_description(
      "rtph265depay ! h265parse ! video/x-h265,stream-format=byte-stream,alignment=au ! "
      "fakesink name=out sync=false async=false",
      TRUE, &err);
  if (!bin) {
    g_clear_error(&err);
    return;
  }
  GstElement* out = gst_bin_get_by_name(GST_BIN(bin), "out");
  GstPad* in = gst_element_get_static_pad(out, "sink");
  // The probe is added before the bin joins the pipeline, so the first picture is counted too.
  gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, onPicture, c->player, nullptr);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_bin_add(GST_BIN(c->pipeline), bin);
  // The pipeline is already playing, so the new bin must be brought to the same state or its
  // elements would refuse data.
  gst_element_sync_state_with_parent(bin);
  GstPad* sink = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

}  // namespace

// Setting NULL first stops the streaming threads before the last reference is dropped.
h265Player::~h265Player() {
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
}

bool h265Player::start(int port, const std::string& path, std::string& why) {
  gst_init(nullptr, nullptr);
  pipeline_ = gst_pipeline_new(nullptr);
  GstElement* w = rtctest::AddLoopbackWebrtc(pipeline_);
  g_signal_connect_data(
      w, "pad-added", G_CALLBACK(onPad), new padContext{pipeline_, this},
      [](gpointer d, GClosure*) { delete static_cast<padContext*>(d); }, GConnectFlags(0));
  GstCaps* caps = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H265,payload=96,clock-rate=90000,"
      "rtcp-fb-nack-pli=(boolean)true");
  GstWebRTCRTPTransceiver* t = nullptr;
  // The transceiver reference the signal returns is not needed here and is released at once.
  g_signal_emit_by_name(w, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
  gst_caps_unref(caps);
  if (t) gst_object_unref(t);
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  // The pipeline runs before the exchange so that pad-added can fire as soon as media arrives; on
  // failure it keeps running until the destructor.
  return rtctest::ExchangeWithWhep(w, "127.0.0.1", port, path, why);
}

// key-int-max=25 at 25/s gives one key picture per second, and repeat-headers writes the parameter
// sets before each one; count=50 makes 2 seconds with two key pictures.
bool writeH265(const std::string& path, int count, int width, int height, std::string& why) {
  gst_init(nullptr, nullptr);
  std::string description =
      "videotestsrc num-buffers=" + std::to_string(count) +
      " pattern=ball ! video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
      ",framerate=25/1 ! x265enc key-int-max=25 tune=zerolatency speed-preset=ultrafast "
      "option-string=repeat-headers=1 ! video/x-h265,stream-format=byte-stream ! "
      "filesink location=\"" +
      path + "\"";
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(description.c_str(), &err);
  if (!p) {
    why = std::string("no H.265 encoder: ") + (err ? err->message : "?");
    g_clear_error(&err);
    return false;
  }
  gst_element_set_state(p, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(p);
  // Waits up to 60 s; a timeout returns no message, and that counts as a failure.
  GstMessage* m =
      gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  // Only end-of-stream counts as success; an error message or a timeout leaves ok false.
  bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
  if (!ok) why = "the H.265 stream was not written";
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  return ok;
}

}  // namespace roomtest
