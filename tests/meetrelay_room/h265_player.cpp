#include "tests/meetrelay_room/h265_player.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <httplib.h>

#include <chrono>
#include <thread>

namespace roomtest {

namespace {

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

struct padContext {
  GstElement* pipeline;
  h265Player* player;
};

void onPad(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto* c = static_cast<padContext*>(data);
  GError* err = nullptr;
  GstElement* bin = gst_parse_bin_from_description(
      "rtph265depay ! h265parse ! video/x-h265,stream-format=byte-stream,alignment=au ! "
      "fakesink name=out sync=false async=false", TRUE, &err);
  if (!bin) {
    g_clear_error(&err);
    return;
  }
  GstElement* out = gst_bin_get_by_name(GST_BIN(bin), "out");
  GstPad* in = gst_element_get_static_pad(out, "sink");
  gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, onPicture, c->player, nullptr);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_bin_add(GST_BIN(c->pipeline), bin);
  gst_element_sync_state_with_parent(bin);
  GstPad* sink = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

GstWebRTCSessionDescription* reply(GstPromise* promise, const char* field) {
  gst_promise_wait(promise);
  const GstStructure* r = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* d = nullptr;
  if (r) gst_structure_get(r, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
  gst_promise_unref(promise);
  return d;
}

void apply(GstElement* w, const char* signal, GstWebRTCSessionDescription* d) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(w, signal, d, promise);
  gst_promise_wait(promise);
  gst_promise_unref(promise);
}

}  // namespace

h265Player::~h265Player() {
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
}

bool h265Player::start(int port, const std::string& path, std::string& why) {
  gst_init(nullptr, nullptr);
  pipeline_ = gst_pipeline_new(nullptr);
  GstElement* w = gst_element_factory_make("webrtcbin", nullptr);
  g_object_set(w, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(pipeline_), w);
  GstObject* ice = nullptr;
  g_object_get(w, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
  gst_object_unref(ice);
  g_signal_connect_data(
      w, "pad-added", G_CALLBACK(onPad), new padContext{pipeline_, this},
      [](gpointer d, GClosure*) { delete static_cast<padContext*>(d); }, GConnectFlags(0));
  GstCaps* caps = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H265,payload=96,clock-rate=90000,"
      "rtcp-fb-nack-pli=(boolean)true");
  GstWebRTCRTPTransceiver* t = nullptr;
  g_signal_emit_by_name(w, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
  gst_caps_unref(caps);
  if (t) gst_object_unref(t);
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);

  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(w, "create-offer", nullptr, promise);
  GstWebRTCSessionDescription* offer = reply(promise, "offer");
  if (!offer) {
    why = "webrtcbin made no offer";
    return false;
  }
  apply(w, "set-local-description", offer);
  gst_webrtc_session_description_free(offer);
  for (int i = 0; i < 500; ++i) {
    GstWebRTCICEGatheringState state;
    g_object_get(w, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(w, "local-description", &local, nullptr);
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(local);

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60);
  auto res = client.Post(path, sdp, "application/sdp");
  if (!res || res->status != 201) {
    why = "offer refused: " + std::to_string(res ? res->status : 0) + " " + (res ? res->body : "");
    return false;
  }
  GstSDPMessage* answer = nullptr;
  gst_sdp_message_new_from_text(res->body.c_str(), &answer);
  GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, answer);
  apply(w, "set-remote-description", d);
  gst_webrtc_session_description_free(d);
  return true;
}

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
  GstMessage* m =
      gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
  if (!ok) why = "the H.265 stream was not written";
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  return ok;
}

}  // namespace roomtest
