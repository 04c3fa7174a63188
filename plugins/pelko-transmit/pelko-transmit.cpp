// pelko-transmit: the Studio module that receives the editor plug-ins'
// pictures and sound. Module entry: load, unload, the source types, the
// module's queues and its one lock.
#include "plugins/pelko-transmit/pelko-transmit.h"

#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>

#include "platform/dispatch/dispatch.h"
#include "plugins/pelko-transmit/plugin_installer.h"
#include "plugins/pelko-transmit/plugin_status.h"
#include "plugins/pelko-transmit/registry.h"
#include "plugins/pelko-transmit/sound_path.h"
#include "plugins/pelko-transmit/stats.h"
#include "plugins/pelko-transmit/transmit_source.h"
#include "transport/protocol.h"

// No overview here: this line is module boilerplate, so the notes start with the host table below.
OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("pelko-transmit", "en-US")

using namespace std::chrono_literals;

// Indexed by host kind. host_kind and load read only the first kServedHosts rows, so in a two-host
// build the third row is never registered or matched.
const host_info kHosts[kHostCount] = {
    {"premiere", "pelko_premiere_source", "Premiere", "Premiere.Missing"},
    {"aftereffects", "pelko_aftereffects_source", "AfterEffects", "AfterEffects.Missing"},
    {"resolve", "pelko_resolve_source", "Resolve", "Resolve.Missing"},
};

std::mutex g_lock;

namespace {

// Set by unload and never cleared. refresh_line checks it, so a retry queued before unload does
// nothing afterwards.
std::atomic<bool> g_unloading{false};
platform::QueueRef g_line_queue;
platform::QueueRef g_stats_queue;
platform::QueueRef g_install_queue;
platform::TimerRef g_stats_timer;

// Runs queued work, logging what it throws (nothing crosses into libobs).
std::function<void()> guarded(std::function<void()> work, const char* what) {
  // The work and its label are captured by value, so the wrapper stays valid after submit returns.
  // Catching everything keeps an exception from unwinding through a queue thread.
  return [work = std::move(work), what] {
    try {
      work();
    } catch (const std::exception& e) {
      blog(LOG_ERROR, "pelko-transmit: %s: %s", what, e.what());
    } catch (...) {
      blog(LOG_ERROR, "pelko-transmit: %s failed", what);
    }
  };
}

void submit(const platform::QueueRef& queue, std::function<void()> work, const char* what) {
  // A null queue (load failed before creating it) makes submission a silent no-op.
  if (!queue) return;
  try {
    // If Async itself throws, the failure is logged and the work is dropped.
    queue->Async(guarded(std::move(work), what));
  } catch (const std::exception& e) {
    blog(LOG_ERROR, "pelko-transmit: %s: %s", what, e.what());
  }
}

}  // namespace

const pelko_listener_callbacks kCallbacks = {
    on_connected, on_disconnected, on_control, on_wants_video, on_video, on_audio, on_dropped,
};

int host_kind(const char* word) {
  // Searches served kinds only. In a two-host build "resolve" is never compared, because the loop
  // stops at 2, so the function returns -1.
  for (uint32_t kind = 0; kind < kServedHosts; ++kind) {
    if (strcmp(word, kHosts[kind].word) == 0) return static_cast<int>(kind);
  }
  return -1;
}

uint64_t now_us() {
  // Integer division truncates: 1999 ns gives 1 µs.
  return os_gettime_ns() / 1000;
}

// ---- line queue ----------------------------------------------------------------

void refresh_line() {
  if (g_unloading.load()) return;
  // A start is attempted only when no listener runs. pelko_listener_start can block for about 3 s,
  // which this queue absorbs instead of the caller.
  if (!pelko_listener_running() && pelko_listener_start(&kCallbacks)) {
    blog(LOG_INFO, "pelko-transmit: now listening on %s", pelko::kServiceName);
  }
  // The sound decision runs whether or not the listener start succeeded.
  apply_sound_on_queue();
}

void submit_refresh_line() {
  submit(g_line_queue, refresh_line, "line queue");
}

void line_queue_async(std::function<void()> work) {
  submit(g_line_queue, std::move(work), "line queue");
}

void line_queue_sync(const std::function<void()>& work) {
  if (!g_line_queue) return;
  // Already on it (a source released there): waiting on the queue would
  // wait for ourselves.
  if (g_line_queue->IsCurrent()) {
    // Wrapped in guarded here too, so an exception is logged the same way as on the queue.
    guarded(work, "line queue")();
  } else {
    g_line_queue->Sync(guarded(work, "line queue"));
  }
}

void install_queue_async(std::function<void()> work) {
  submit(g_install_queue, std::move(work), "install queue");
}

bool pelko_unloading() {
  return g_unloading.load();
}

void stats_timer_stop() {
  if (g_stats_timer) g_stats_timer->Cancel();
  // The queue is serial, so this empty Sync returns only after a tick already running there has
  // finished.
  if (g_stats_queue) g_stats_queue->Sync([] {});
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
  // Activation and deactivation share one handler, which tells the two cases apart itself.
  info.activate = transmit_air_changed;
  info.deactivate = transmit_air_changed;
  info.video_tick = transmit_tick;
  info.video_render = transmit_render;
  // The kind travels as an integer in type_data; the source callbacks cast it back.
  info.type_data = reinterpret_cast<void*>(static_cast<uintptr_t>(kind));
  info.get_properties2 = transmit_properties;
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
    // The first tick comes after 1 s, then one every second with 100 ms leeway. The inner try
    // keeps an exception from leaving the timer block.
    g_stats_timer = platform::StartTimer(g_stats_queue, 1s, 1s, 100ms, [] {
      try {
        stats_tick();
      } catch (...) {
        blog(LOG_ERROR, "pelko-transmit: statistics failed");
      }
    });

    // Static storage, so the array outlives load.
    static struct obs_source_info infos[kHostCount];
    for (uint32_t kind = 0; kind < kServedHosts; ++kind) {
      infos[kind] = make_source_info(kind);
      obs_register_source_s(&infos[kind], sizeof(infos[kind]));
    }

    // A failed start is not fatal: refresh_line retries it later.
    if (pelko_listener_start(&kCallbacks)) {
      blog(LOG_INFO, "pelko-transmit: listening on %s", pelko::kServiceName);
    } else {
      blog(LOG_ERROR,
           "pelko-transmit: another app holds %s; Studio retries when a plug-in source goes on air",
           pelko::kServiceName);
    }
    // Runs before start_carried_read, so the codesign tool and the carried-zip folder are chosen
    // before anything is staged.
    pelko_plugin_use_module_files(obs_get_module_binary_path(obs_current_module()),
                                  obs_get_module_data_path(obs_current_module()));
    start_carried_read();
  } catch (const std::exception& e) {
    blog(LOG_ERROR, "pelko-transmit: load failed: %s", e.what());
  } catch (...) {
    blog(LOG_ERROR, "pelko-transmit: load failed");
  }
  // Load reports success even after a caught failure, so the module stays loaded with whatever was
  // set up.
  return true;
}

void obs_module_unload(void) {
  try {
    // The order matters. The flag comes first so queued refreshes become no-ops. Then the stats
    // timer stops, and the line queue is drained so no refresh can restart the listener. Only then
    // is the listener stopped.
    g_unloading.exchange(true);
    stats_timer_stop();
    if (g_line_queue) g_line_queue->Sync([] {});
    pelko_listener_stop();
  } catch (const std::exception& e) {
    blog(LOG_ERROR, "pelko-transmit: unload failed: %s", e.what());
  } catch (...) {
    blog(LOG_ERROR, "pelko-transmit: unload failed");
  }
}
