/*
 * Runs receive-only WebRTC sessions against a WHEP endpoint in a child process, and starts that
 * child. startReceivers spawns this same executable with "--receivers", the count and the port,
 * and puts a pipe on its standard input. runReceivers in the child builds one pipeline per session
 * through startOne, then blocks on standard input until the parent closes the pipe, and then tears
 * every pipeline down. onPad gives each incoming media pad a fakesink.
 */
#include "bench/rtc/receivers.h"

#include "tests/bridge_rtc/gst_whep.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

extern char** environ;

namespace rtcbench {

namespace {

// Only source pads get a sink. With sync and async off, the sink neither waits on the clock nor
// holds up the pipeline's state change. The state sync is needed because the pipeline is already
// PLAYING when pads appear.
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

bool startOne(GstElement*& pipeline, const std::string& host, int port) {
  pipeline = gst_pipeline_new(nullptr);
  GstElement* w = rtctest::AddLoopbackWebrtc(pipeline);
  g_signal_connect(w, "pad-added", G_CALLBACK(onPad), pipeline);
  GstCaps* caps = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,"
      "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true");
  GstWebRTCRTPTransceiver* t = nullptr;
  // The transceiver comes back with a reference the caller owns. It is released once NACK is
  // turned on.
  g_signal_emit_by_name(w, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
  gst_caps_unref(caps);
  if (t) {
    g_object_set(t, "do-nack", TRUE, nullptr);
    gst_object_unref(t);
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::string why;
  if (rtctest::ExchangeWithWhep(w, host, port, "/whep", why)) return true;
  std::fprintf(stderr, "receiver: %s\n", why.c_str());
  return false;
}

}  // namespace

int runReceivers(int count, const std::string& host, int port) {
  gst_init(nullptr, nullptr);
  std::vector<GstElement*> pipelines(static_cast<size_t>(count), nullptr);
  for (auto& p : pipelines) {
    // The first session that fails ends the child with status 1.
    if (!startOne(p, host, port)) return 1;
  }
  char c;
  // Returns on end of file or error, which happens once the parent closes the write end.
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
  // The child must not keep the write end open, or it would never see end of file.
  posix_spawn_file_actions_addclose(&files, fds[1]);
  pid_t pid = -1;
  // Even when the spawn fails, `input` still receives the write end, so the caller must close it.
  if (posix_spawn(&pid, self.c_str(), &files, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  close(fds[0]);
  input = fds[1];
  return pid;
}

}  // namespace rtcbench
