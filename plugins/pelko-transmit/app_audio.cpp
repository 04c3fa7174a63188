// The editing application's own sound, recorded by a private capture source of
// Studio and played by the transmit source: the capture itself is heard
// nowhere, so the transmit source's volume, mute and monitoring apply.
#include "plugins/pelko-transmit/app_audio.h"

#include <util/platform.h>

#include <atomic>
#include <string>

#include "platform/workspace/workspace.h"

namespace {

// Line queue only.
obs_source_t* g_capture = nullptr;
obs_weak_source_t* g_target = nullptr;
// Written by forward on the capture's audio thread and by start and stop.
std::atomic<uint64_t> g_heard_ns{0};

// On the capture's audio thread, for every captured block: the same planes,
// frames and time, in Studio's output format, out of the transmit source.
void forward(void* param, obs_source_t*, const struct audio_data* captured, bool) {
  obs_source_t* target = obs_weak_source_get_source(static_cast<obs_weak_source_t*>(param));
  if (!target) return;
  const struct audio_output_info* info = audio_output_get_info(obs_get_audio());
  struct obs_source_audio out = {};
  for (size_t i = 0; i < MAX_AV_PLANES; ++i) out.data[i] = captured->data[i];
  out.frames = captured->frames;
  out.format = AUDIO_FORMAT_FLOAT_PLANAR;
  out.samples_per_sec = info ? info->samples_per_sec : 48000;
  out.speakers = info ? info->speakers : SPEAKERS_STEREO;
  out.timestamp = captured->timestamp;
  obs_source_output_audio(target, &out);
  obs_source_release(target);
  g_heard_ns.exchange(os_gettime_ns());
}

}  // namespace

bool pelko_app_audio_start(obs_source_t* target, int64_t pid) {
  const auto app = platform::RunningApplicationWithProcessIdentifier(static_cast<pid_t>(pid));
  if (!app || app->bundleIdentifier.empty()) {
    blog(LOG_ERROR, "pelko-transmit: no program runs as pid %lld, its sound stays out",
         static_cast<long long>(pid));
    return false;
  }
  const std::string& bundle = app->bundleIdentifier;
  obs_data_t* settings = obs_data_create();
  obs_data_set_int(settings, "type", 1);  // one application
  obs_data_set_string(settings, "application", bundle.c_str());
  obs_source_t* capture =
      obs_source_create_private("sck_audio_capture", "pelko-transmit host sound", settings);
  obs_data_release(settings);
  if (!capture || !obs_obj_get_data(capture)) {
    blog(LOG_ERROR, "pelko-transmit: OBS cannot record %s; allow Screen & System Audio Recording for Studio",
         bundle.c_str());
    obs_source_release(capture);
    return false;
  }
  g_capture = capture;
  g_target = obs_source_get_weak_source(target);
  g_heard_ns.exchange(os_gettime_ns());
  obs_source_add_audio_capture_callback(g_capture, forward, g_target);
  blog(LOG_INFO, "pelko-transmit: recording the sound of %s through OBS", bundle.c_str());
  return true;
}

void pelko_app_audio_stop() {
  if (!g_capture) return;
  // Once removed, forward runs no more (libobs calls it under the lock the
  // removal takes), so the weak reference can go.
  obs_source_remove_audio_capture_callback(g_capture, forward, g_target);
  obs_weak_source_release(g_target);
  g_target = nullptr;
  obs_source_release(g_capture);
  g_capture = nullptr;
  g_heard_ns.exchange(0);
  blog(LOG_INFO, "pelko-transmit: host sound recording stopped");
}

uint64_t pelko_app_audio_heard_ns() {
  return g_heard_ns.load();
}
