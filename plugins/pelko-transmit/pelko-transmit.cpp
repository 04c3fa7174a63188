// pelko-transmit: the Studio module that receives the editor plug-ins'
// pictures. Module entry, host table, module state, the registry of connected
// plug-ins and the line queue.
#include "plugins/pelko-transmit/pelko-transmit.h"

#include <util/platform.h>

#include <chrono>
#include <cstring>
#include <exception>

#include "transport/protocol.h"

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("pelko-transmit", "en-US")

using namespace std::chrono_literals;

const host_info kHosts[kHostCount] = {
    {"premiere", "pelko_premiere_source", "Premiere", "Premiere.Missing"},
    {"aftereffects", "pelko_aftereffects_source", "AfterEffects", "AfterEffects.Missing"},
    {"resolve", "pelko_resolve_source", "Resolve", "Resolve.Missing"},
};

std::mutex g_lock;
transmit_source* g_sources[kHostCount] = {};
uint32_t g_ctl_flags[kHostCount] = {};
int64_t g_host_pid[kHostCount] = {};
char g_host_version[kHostCount][33] = {};
host_stats g_stats[kHostCount];
std::atomic<bool> g_unloading{false};
platform::QueueRef g_line_queue;
platform::QueueRef g_stats_queue;
platform::QueueRef g_install_queue;
platform::TimerRef g_stats_timer;

const pelko_listener_callbacks kCallbacks = {
    on_connected, on_disconnected, on_control, on_wants_video, on_video, on_audio, on_dropped,
};

int host_kind(const char* word) {
  for (uint32_t kind = 0; kind < kServedHosts; ++kind) {
    if (strcmp(word, kHosts[kind].word) == 0) return static_cast<int>(kind);
  }
  return -1;
}

uint64_t now_us() {
  return os_gettime_ns() / 1000;
}

// ---- registry ------------------------------------------------------------------

void on_connected(const char* host, const char* version, int64_t pid) {
  const int kind = host_kind(host);
  if (kind < 0) {
    blog(LOG_INFO, "pelko-transmit: plug-in '%s' %s connected, pid %lld%s", host, version,
         static_cast<long long>(pid), ", unknown to this build");
    return;
  }
  int64_t previous;
  bool has_source;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    previous = g_host_pid[kind];
    g_host_pid[kind] = pid;
    strncpy(g_host_version[kind], version, 32);
    g_host_version[kind][32] = '\0';
    has_source = g_sources[kind] != nullptr;
  }
  blog(LOG_INFO, "pelko-transmit: plug-in '%s' %s connected, pid %lld%s", host, version,
       static_cast<long long>(pid), has_source ? "" : ", no source yet");
  if (pid != previous) submit_refresh_line();
}

void on_disconnected(const char* host) {
  const int kind = host_kind(host);
  transmit_source* src = nullptr;
  obs_source_t* ref = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (kind >= 0 && g_sources[kind]) {
      src = g_sources[kind];
      src->width = 0;
      src->height = 0;
      unmap_ring(src);
      ref = obs_source_get_ref(src->source);
    }
  }
  blog(LOG_INFO, "pelko-transmit: plug-in '%s' disconnected", host);
  if (ref) {
    pthread_mutex_lock(&src->mutex);
    clear_waiting(src);
    src->cleared = true;
    pthread_mutex_unlock(&src->mutex);
    publish_format(ref, 0, 0, 0, 0);
    obs_source_release(ref);
  }
  submit_refresh_line();
}

void on_control(const char* host, uint32_t control) {
  const int kind = host_kind(host);
  if (kind < 0) return;
  uint32_t previous;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    previous = g_ctl_flags[kind];
    g_ctl_flags[kind] = control;
  }
  if (previous != control) {
    blog(LOG_INFO, "pelko-transmit: plug-in '%s' control 0x%x", host, control);
    submit_refresh_line();
  }
}

bool on_wants_video(const char* host, uint32_t width, uint32_t height, uint32_t fps_num, uint32_t fps_den) {
  const int kind = host_kind(host);
  if (kind < 0) return false;
  bool changed = false;
  bool active;
  obs_source_t* ref = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    transmit_source* src = g_sources[kind];
    if (!src) return false;
    if (src->width != width || src->height != height || src->fps_num != fps_num || src->fps_den != fps_den) {
      src->width = width;
      src->height = height;
      src->fps_num = fps_num;
      src->fps_den = fps_den;
      changed = true;
      ref = obs_source_get_ref(src->source);
    }
    active = obs_source_active(src->source);
  }
  if (changed) {
    blog(LOG_INFO, "pelko-transmit: '%s' sends %ux%u at %u/%u", host, width, height, fps_num, fps_den);
    if (ref) {
      publish_format(ref, width, height, fps_num, fps_den);
      obs_source_release(ref);
    }
  }
  return active;
}

void on_audio(const char*, uint32_t) {
  // The sound path (AudioRing doorbells, recorded application sound) joins
  // here; until then a doorbell is not read.
}

void on_dropped(const char* host, uint32_t reason) {
  const int kind = host_kind(host);
  if (kind < 0 || reason >= kDropReasonCount) return;
  g_stats[kind].drops[reason].fetch_add(1);
}

// ---- line queue ----------------------------------------------------------------

void refresh_line() {
  if (g_unloading.load()) return;
  if (!pelko_listener_running() && pelko_listener_start(&kCallbacks)) {
    blog(LOG_INFO, "pelko-transmit: now listening on %s", pelko::kServiceName);
  }
}

void submit_refresh_line() {
  if (!g_line_queue) return;
  try {
    g_line_queue->Async([] {
      try {
        refresh_line();
      } catch (const std::exception& e) {
        blog(LOG_ERROR, "pelko-transmit: line queue: %s", e.what());
      }
    });
  } catch (const std::exception& e) {
    blog(LOG_ERROR, "pelko-transmit: line queue: %s", e.what());
  }
}

// ---- module entry ----------------------------------------------------------------

namespace {

struct obs_source_info make_source_info(uint32_t kind) {
  struct obs_source_info info = {};
  info.id = kHosts[kind].source_id;
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags =
      OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_DO_NOT_DUPLICATE;
  info.get_name = transmit_get_name;
  info.create = transmit_create;
  info.destroy = transmit_destroy;
  info.get_width = transmit_width;
  info.get_height = transmit_height;
  info.update = transmit_update;
  info.activate = transmit_air_changed;
  info.deactivate = transmit_air_changed;
  info.video_tick = transmit_tick;
  info.video_render = transmit_render;
  info.type_data = reinterpret_cast<void*>(static_cast<uintptr_t>(kind));
  // The properties view (plug-in status, install and remove) joins with the
  // installer.
  info.icon_type = OBS_ICON_TYPE_WINDOW_CAPTURE;
  info.video_get_color_space = transmit_color_space;
  return info;
}

}  // namespace

MODULE_EXPORT const char* obs_module_description(void) {
  return "Pictures from the Pelko editor plug-ins";
}

bool obs_module_load(void) {
  try {
    g_line_queue = platform::CreateSerialQueue("io.pelko.studio.transmit");
    g_stats_queue = platform::CreateSerialQueue("io.pelko.studio.transmit.stats");
    g_install_queue = platform::CreateSerialQueue("io.pelko.studio.transmit.install");
    g_stats_timer = platform::StartTimer(g_stats_queue, 1s, 1s, 100ms, [] {
      try {
        stats_tick();
      } catch (...) {
        blog(LOG_ERROR, "pelko-transmit: statistics failed");
      }
    });

    static struct obs_source_info infos[kHostCount];
    for (uint32_t kind = 0; kind < kServedHosts; ++kind) {
      infos[kind] = make_source_info(kind);
      obs_register_source_s(&infos[kind], sizeof(infos[kind]));
    }

    if (pelko_listener_start(&kCallbacks)) {
      blog(LOG_INFO, "pelko-transmit: listening on %s", pelko::kServiceName);
    } else {
      blog(LOG_ERROR,
           "pelko-transmit: another app holds %s; Studio retries when a plug-in source goes on air",
           pelko::kServiceName);
    }
    // Reading the carried plug-ins and the start-up check join with the
    // installer.
  } catch (const std::exception& e) {
    blog(LOG_ERROR, "pelko-transmit: load failed: %s", e.what());
  } catch (...) {
    blog(LOG_ERROR, "pelko-transmit: load failed");
  }
  return true;
}

void obs_module_unload(void) {
  try {
    g_unloading.exchange(true);
    if (g_stats_timer) g_stats_timer->Cancel();
    if (g_stats_queue) g_stats_queue->Sync([] {});
    if (g_line_queue) g_line_queue->Sync([] {});
    pelko_listener_stop();
  } catch (const std::exception& e) {
    blog(LOG_ERROR, "pelko-transmit: unload failed: %s", e.what());
  } catch (...) {
    blog(LOG_ERROR, "pelko-transmit: unload failed");
  }
}
