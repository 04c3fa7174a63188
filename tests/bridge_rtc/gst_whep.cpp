/*
 * Drives a webrtcbin element through a WHEP exchange without trickle ICE. AddLoopbackWebrtc makes
 * the element and has its ICE agent also gather on 127.0.0.1. ExchangeWithWhep creates an offer,
 * sets it locally, waits for gathering so that the SDP holds every candidate, posts it over HTTP
 * and applies the answer that comes back. The two local helpers block on a GstPromise, so each
 * signal's result is in place before the next step starts.
 */
#include "tests/bridge_rtc/gst_whep.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <httplib.h>

#include <chrono>
#include <thread>

namespace rtctest {

namespace {

// Blocks until the promise is answered, then takes the description stored under `field`; gives
// null when there is no reply or no such field. The promise is released here, and the caller frees
// the returned description.
GstWebRTCSessionDescription* reply(GstPromise* promise, const char* field) {
  gst_promise_wait(promise);
  const GstStructure* r = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* d = nullptr;
  if (r) gst_structure_get(r, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
  gst_promise_unref(promise);
  return d;
}

// Emits a description-setting signal and waits on its promise, so the description is applied
// before the caller goes on; the reply's content is not read.
void apply(GstElement* w, const char* signal, GstWebRTCSessionDescription* d) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(w, signal, d, promise);
  gst_promise_wait(promise);
  gst_promise_unref(promise);
}

}  // namespace

GstElement* AddLoopbackWebrtc(GstElement* pipeline) {
  GstElement* w = gst_element_factory_make("webrtcbin", nullptr);
  g_object_set(w, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(pipeline), w);
  GstObject* ice = nullptr;
  g_object_get(w, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  // Adds loopback to the addresses the agent gathers on, because the endpoint listens there.
  g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
  gst_object_unref(ice);
  return w;
}

bool ExchangeWithWhep(GstElement* w, const std::string& host, int port, const std::string& path,
                      std::string& why) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(w, "create-offer", nullptr, promise);
  GstWebRTCSessionDescription* offer = reply(promise, "offer");
  if (!offer) {
    why = "webrtcbin made no offer";
    return false;
  }
  apply(w, "set-local-description", offer);
  gst_webrtc_session_description_free(offer);
  // WHEP has no trickle here: the offer carries every candidate.
  for (int i = 0; i < 500; ++i) {
    GstWebRTCICEGatheringState state;
    g_object_get(w, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The description is read back rather than reusing `offer`, because only the current local
  // description carries the candidates gathered since the offer was made.
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(w, "local-description", &local, nullptr);
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(local);

  httplib::Client client(host, port);
  client.set_read_timeout(60);
  auto res = client.Post(path, sdp, "application/sdp");
  // WHEP answers a created session with 201. Anything else fails with the status and body in
  // `why`, and no response at all is reported as status 0.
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

}  // namespace rtctest
