#include "bench/rtc/receivers.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <httplib.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

extern char** environ;

namespace rtcbench {

namespace {

void onPad(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* pipeline = static_cast<GstElement*>(data);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* in = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
}

GstWebRTCSessionDescription* waitDescription(GstPromise* promise, const char* field) {
  gst_promise_wait(promise);
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* d = nullptr;
  if (reply) gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
  gst_promise_unref(promise);
  return d;
}

void setDescription(GstElement* w, const char* signal, GstWebRTCSessionDescription* d) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(w, signal, d, promise);
  gst_promise_wait(promise);
  gst_promise_unref(promise);
}

bool startOne(GstElement*& pipeline, const std::string& host, int port) {
  pipeline = gst_pipeline_new(nullptr);
  GstElement* w = gst_element_factory_make("webrtcbin", nullptr);
  g_object_set(w, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(pipeline), w);
  GstObject* ice = nullptr;
  g_object_get(w, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
  gst_object_unref(ice);
  g_signal_connect(w, "pad-added", G_CALLBACK(onPad), pipeline);
  GstCaps* caps = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,"
      "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true");
  GstWebRTCRTPTransceiver* t = nullptr;
  g_signal_emit_by_name(w, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
  gst_caps_unref(caps);
  if (t) {
    g_object_set(t, "do-nack", TRUE, nullptr);
    gst_object_unref(t);
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(w, "create-offer", nullptr, promise);
  GstWebRTCSessionDescription* offer = waitDescription(promise, "offer");
  if (!offer) return false;
  setDescription(w, "set-local-description", offer);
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

  httplib::Client client(host, port);
  auto res = client.Post("/whep", sdp, "application/sdp");
  if (!res || res->status != 201) {
    std::fprintf(stderr, "receiver: offer refused: %d %s\n", res ? res->status : 0,
                 res ? res->body.c_str() : "");
    return false;
  }
  GstSDPMessage* answer = nullptr;
  gst_sdp_message_new_from_text(res->body.c_str(), &answer);
  GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, answer);
  setDescription(w, "set-remote-description", d);
  gst_webrtc_session_description_free(d);
  return true;
}

}  // namespace

int runReceivers(int count, const std::string& host, int port) {
  gst_init(nullptr, nullptr);
  std::vector<GstElement*> pipelines(static_cast<size_t>(count), nullptr);
  for (auto& p : pipelines) {
    if (!startOne(p, host, port)) return 1;
  }
  char c;
  while (read(0, &c, 1) > 0) {
  }
  for (auto* p : pipelines) {
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  }
  return 0;
}

pid_t startReceivers(int count, int port, int& input) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::string n = std::to_string(count), p = std::to_string(port);
  std::string self = "/proc/self/exe", flag = "--receivers";
  std::vector<char*> argv = {self.data(), flag.data(), n.data(), p.data(), nullptr};
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, fds[0], 0);
  posix_spawn_file_actions_addclose(&files, fds[1]);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), &files, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  close(fds[0]);
  input = fds[1];
  return pid;
}

}  // namespace rtcbench
