#pragma once
// pelko-transmit: module-wide state shared by the module's source files.
#include <obs-module.h>
#include <pthread.h>
#include <util/circlebuf.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/dispatch/dispatch.h"
#include "platform/surface/surface.h"
#include "plugins/pelko-transmit/mach_listener.h"

// Editing applications this build serves: 3 = Premiere Pro, After Effects
// and Resolve; 2 = the first two only.
#ifndef PELKO_SERVED_HOSTS
#define PELKO_SERVED_HOSTS 3
#endif

struct host_info {
  const char* word;         // the plug-in's source id on the wire
  const char* source_id;    // OBS source type id
  const char* label_key;    // locale key of the display name
  const char* missing_key;  // locale key shown when the application is absent
};

inline constexpr uint32_t kHostCount = 3;
inline constexpr uint32_t kServedHosts = PELKO_SERVED_HOSTS;
static_assert(kServedHosts == 2 || kServedHosts == 3);
extern const host_info kHosts[kHostCount];

// The served kind whose word equals `word`, or -1 ("unknown to this build").
int host_kind(const char* word);

// ---- statistics ---------------------------------------------------------------

struct host_stats {
  std::atomic<uint32_t> arrived{0};
  std::atomic<uint32_t> shown{0};
  std::atomic<uint32_t> replaced{0};
  std::atomic<uint32_t> repeated_ticks{0};
  std::atomic<uint32_t> gaps{0};
  std::atomic<uint32_t> pauses{0};
  std::atomic<uint32_t> not_bound{0};
  std::atomic<uint32_t> latency_count{0};
  std::atomic<uint32_t> drops[kDropReasonCount] = {};
  std::atomic<int64_t> gap_max_us{0};
  std::atomic<uint64_t> latency_sum_us{0};
  std::atomic<int64_t> latency_max_us{0};
  std::atomic<int64_t> wait_max_us{0};
  std::atomic<int64_t> unread_max{0};
  std::atomic<uint32_t> doorbells{0};
  std::atomic<uint32_t> audio_frames{0};
  std::atomic<uint32_t> empty{0};
  uint64_t last_arrival_us = 0;  // listener thread only; never reset
};

// Raises `field` to `value` when larger (signed comparison).
void stats_raise(std::atomic<int64_t>& field, int64_t value);

// The arrival bookkeeping of one accepted picture at `now_us`: counts it,
// measures the gap to the previous arrival for continuous playback.
void stats_arrival(host_stats& stats, uint64_t now_us, uint64_t interval_us, uint32_t flags);

// A picture bound at `now_us`: shown, its wait in the queue and its latency.
void stats_shown(host_stats& stats, uint64_t now_us, uint64_t arrived_us, int64_t sent_us);

// The one-second timer's work: one error line and one main line per host.
void stats_tick();

// ---- transmit sources ---------------------------------------------------------

struct waiting_frame {
  platform::IOSurfaceRef surface;  // retained, one use count held
  int64_t sent_us;                 // the sender's time
  uint64_t arrived_us;             // our clock when queued
};
static_assert(sizeof(waiting_frame) == 24);

struct transmit_source {
  obs_source_t* source = nullptr;
  uint32_t kind = 0;
  // Last announced picture format; g_lock.
  uint32_t width = 0, height = 0, fps_num = 0, fps_den = 0;
  // This host's AudioRing mapping and its retry state; g_lock.
  void* ring = nullptr;
  int ring_fd = -1;
  uint64_t ring_retry_ns = 0;
  uint32_t empty_doorbells = 0;

  pthread_mutex_t mutex;  // guards waiting and cleared
  struct circlebuf waiting = {};
  bool cleared = false;

  // Graphics thread.
  platform::IOSurfaceRef shown = nullptr;
  gs_texture_t* texture = nullptr;
  std::atomic<uint32_t> shown_width{0}, shown_height{0};
};

// Microseconds of libobs's monotonic clock (the plug-ins' clock too).
uint64_t now_us();

// Source callbacks.
const char* transmit_get_name(void* type_data);
void* transmit_create(obs_data_t* settings, obs_source_t* source);
void transmit_destroy(void* data);
uint32_t transmit_width(void* data);
uint32_t transmit_height(void* data);
void transmit_update(void* data, obs_data_t* settings);
void transmit_air_changed(void* data);
void transmit_tick(void* data, float seconds);
void transmit_render(void* data, gs_effect_t* effect);
enum gs_color_space transmit_color_space(void* data, size_t count,
                                         const enum gs_color_space* preferred_spaces);

// Releases every waiting picture; the caller holds `mutex` or owns the record.
void clear_waiting(transmit_source* src);
// Drops the host's AudioRing mapping, if any; g_lock held.
void unmap_ring(transmit_source* src);
// Writes the four published format settings on the source.
void publish_format(obs_source_t* source, uint32_t width, uint32_t height, uint32_t fps_num,
                    uint32_t fps_den);

// Listener callback: queues a picture for its source.
void on_video(const char* host, platform::IOSurfaceRef surface, int64_t sent_us, uint32_t flags);

// Texture of a surface's format filled from its pixels, and an update of an
// existing one (recreated when the size changed). Inside the graphics context.
gs_texture_t* texture_from_surface(platform::IOSurfaceRef surface);
bool texture_rebind(gs_texture_t** texture, platform::IOSurfaceRef surface);
// The one copy of a picture into a mapped texture of 4-byte pixels, red and
// blue swapped into the GPU's order (red in the low bits) for both formats.
void copy_pixels(uint8_t* dst, uint32_t dst_row, const uint8_t* src, size_t src_row, uint32_t width,
                 uint32_t height, platform::OSType format);

// ---- module state -------------------------------------------------------------

extern std::mutex g_lock;
extern transmit_source* g_sources[kHostCount];  // g_lock
extern uint32_t g_ctl_flags[kHostCount];        // g_lock
extern int64_t g_host_pid[kHostCount];          // g_lock
extern char g_host_version[kHostCount][33];     // g_lock
extern host_stats g_stats[kHostCount];
extern std::atomic<bool> g_unloading;
extern platform::QueueRef g_line_queue;
extern platform::QueueRef g_stats_queue;
extern platform::QueueRef g_install_queue;
extern platform::TimerRef g_stats_timer;
extern const pelko_listener_callbacks kCallbacks;

// Listener callbacks of the registry.
void on_connected(const char* host, const char* version, int64_t pid);
void on_disconnected(const char* host);
void on_control(const char* host, uint32_t control);
bool on_wants_video(const char* host, uint32_t width, uint32_t height, uint32_t fps_num, uint32_t fps_den);
void on_audio(const char* host, uint32_t channels);
void on_dropped(const char* host, uint32_t reason);

// The line queue's one work item, and its submission.
void refresh_line();
void submit_refresh_line();
