// Transmit sources: one OBS input source per editing application that shows
// the pictures its plug-in sends. Pictures wait (at most two) until Studio's
// graphics thread takes one per video tick and draws it.
#include "plugins/pelko-transmit/transmit_source.h"

#include <pthread.h>
#include <util/circlebuf.h>

#include <atomic>
#include <new>

#include "plugins/pelko-transmit/pelko-transmit.h"
#include "plugins/pelko-transmit/sound_path.h"
#include "plugins/pelko-transmit/stats.h"
#include "plugins/pelko-transmit/texture_upload.h"
#include "plugins/pelko-transmit/transmit_source_internal.h"

using namespace platform;

namespace {

// The registered source per kind, null when none; g_lock.
transmit_source* g_sources[kHostCount] = {};

// The circlebuf holds raw bytes, so sizes are compared in units of one frame record.
constexpr size_t kFrameBytes = sizeof(waiting_frame);
// on_video pushes out the oldest picture once two are waiting.
constexpr size_t kMaxWaiting = 2;

// This undoes the retain and use count taken in on_video; every surface held in the queue or as
// the shown picture carries one of each.
void let_go(IOSurfaceRef surface) {
  IOSurfaceDecrementUseCount(surface);
  IOSurfaceRelease(surface);
}

// Releases every waiting picture; the caller holds `mutex` or owns the record.
void clear_waiting(transmit_source* src) {
  // The loop pops only whole frame records until none are left.
  while (src->waiting.size >= kFrameBytes) {
    waiting_frame frame;
    circlebuf_pop_front(&src->waiting, &frame, kFrameBytes);
    let_go(frame.surface);
  }
}

}  // namespace

// ---- source callbacks ------------------------------------------------------------

const char* transmit_get_name(void* type_data) {
  const uintptr_t kind = reinterpret_cast<uintptr_t>(type_data);
  // type_data carries the kind index; an out-of-range kind falls back to host 0's label.
  return obs_module_text(kHosts[kind < kHostCount ? kind : 0].label_key);
}

void* transmit_create(obs_data_t* settings, obs_source_t* source) {
  const uintptr_t kind = reinterpret_cast<uintptr_t>(obs_source_get_type_data(source));
  // An unknown kind returns null before anything is allocated.
  if (kind >= kHostCount) return nullptr;
  // Placement new into zeroed bzalloc memory runs the member constructors; transmit_destroy pairs
  // this with an explicit destructor call and bfree.
  auto* src = new (bzalloc(sizeof(transmit_source))) transmit_source();
  src->source = source;
  src->kind = static_cast<uint32_t>(kind);
  pthread_mutex_init(&src->mutex, nullptr);
  obs_data_set_int(settings, "frame_width", 0);
  obs_data_set_int(settings, "frame_height", 0);
  std::lock_guard<std::mutex> hold(g_lock);
  // Registering replaces any earlier source of the same kind, so pictures go to the newest one
  // created.
  g_sources[kind] = src;
  return src;
}

void transmit_destroy(void* data) {
  auto* src = static_cast<transmit_source*>(data);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // The slot is cleared only if it still points here, so a newer source of the same kind stays
    // registered.
    if (g_sources[src->kind] == src) g_sources[src->kind] = nullptr;
    sound_ring_unmap(&src->ring);
  }
  // If this source played its application's recorded sound, the recording
  // stops before the record goes.
  line_queue_sync(apply_sound_on_queue);
  if (src->texture) {
    // gs_texture_destroy must run inside the graphics context.
    obs_enter_graphics();
    gs_texture_destroy(src->texture);
    obs_leave_graphics();
    src->texture = nullptr;
  }
  if (src->shown) let_go(src->shown);
  src->shown = nullptr;
  // Nobody reaches the record any more: unregistered, and no source reference
  // can be taken.
  clear_waiting(src);
  circlebuf_free(&src->waiting);
  pthread_mutex_destroy(&src->mutex);
  src->~transmit_source();
  bfree(src);
}

uint32_t transmit_width(void* data) {
  // shown_width and shown_height are atomics because transmit_tick writes them while other threads
  // read them here.
  return static_cast<transmit_source*>(data)->shown_width.load();
}

uint32_t transmit_height(void* data) {
  return static_cast<transmit_source*>(data)->shown_height.load();
}

void transmit_update(void*, obs_data_t*) {}

void transmit_air_changed(void*) {
  submit_refresh_line();
}

// ---- verbs ---------------------------------------------------------------------

transmit_source* transmit_registered(uint32_t kind) {
  // g_sources is guarded by g_lock, so callers hold it.
  return kind < kHostCount ? g_sources[kind] : nullptr;
}

obs_source_t* transmit_obs_source(const transmit_source* src) {
  return src->source;
}

bool transmit_note_format(transmit_source* src, uint32_t width, uint32_t height, uint32_t fps_num,
                          uint32_t fps_den) {
  // The result is true only on a change. Noting 1920x1080 at 60/1 twice returns true, then false.
  if (src->width == width && src->height == height && src->fps_num == fps_num && src->fps_den == fps_den) {
    return false;
  }
  src->width = width;
  src->height = height;
  src->fps_num = fps_num;
  src->fps_den = fps_den;
  return true;
}

void transmit_forget_plugin(transmit_source* src) {
  // With the size zeroed, the next transmit_note_format with a nonzero size reports a change.
  src->width = 0;
  src->height = 0;
  sound_ring_unmap(&src->ring);
}

sound_ring* transmit_ring(transmit_source* src) {
  return &src->ring;
}

void transmit_clear(transmit_source* src) {
  pthread_mutex_lock(&src->mutex);
  clear_waiting(src);
  // Setting cleared makes the next tick drop the shown picture and its texture even when nothing
  // new was taken.
  src->cleared = true;
  pthread_mutex_unlock(&src->mutex);
}

void transmit_publish_format(obs_source_t* source, uint32_t width, uint32_t height, uint32_t fps_num,
                             uint32_t fps_den) {
  obs_data_t* settings = obs_data_create();
  obs_data_set_int(settings, "frame_width", width);
  obs_data_set_int(settings, "frame_height", height);
  obs_data_set_int(settings, "frame_fps_num", fps_num);
  obs_data_set_int(settings, "frame_fps_den", fps_den);
  obs_source_update(source, settings);
  obs_data_release(settings);
}

// ---- arrival -------------------------------------------------------------------

void on_video(const char* host, IOSurfaceRef surface, int64_t sent_us, uint32_t flags) {
  const int kind = host_kind(host);
  if (kind < 0) return;
  transmit_source* src;
  obs_source_t* ref;
  uint64_t interval_us = 0;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    src = g_sources[kind];
    if (!src) return;
    // Taking a source reference under g_lock keeps the record usable after the lock is released.
    ref = obs_source_get_ref(src->source);
    // The frame interval is in microseconds, for example 1/60 gives 1*1000000/60 = 16666. A zero
    // numerator leaves 0, which means no known rate.
    if (src->fps_num != 0) interval_us = uint64_t(src->fps_den) * 1000000 / src->fps_num;
  }
  if (!ref) return;  // the source is being destroyed

  const uint64_t now = now_us();
  host_stats& stats = stats_of(static_cast<uint32_t>(kind));
  stats_arrival(stats, now, interval_us, flags);

  // Retain and use count are taken before queuing; let_go balances them when the picture is
  // replaced, cleared or replaced on screen.
  IOSurfaceRetain(surface);
  IOSurfaceIncrementUseCount(surface);
  const waiting_frame frame = {surface, sent_us, now};
  waiting_frame oldest = {};
  bool removed = false;
  pthread_mutex_lock(&src->mutex);
  // When two pictures are already waiting, the oldest is popped here and released after the mutex
  // is unlocked.
  if (src->waiting.size >= kMaxWaiting * kFrameBytes) {
    circlebuf_pop_front(&src->waiting, &oldest, kFrameBytes);
    removed = true;
  }
  circlebuf_push_back(&src->waiting, &frame, kFrameBytes);
  pthread_mutex_unlock(&src->mutex);

  if (removed) {
    stats.replaced.fetch_add(1);
    let_go(oldest.surface);
  }
  obs_source_release(ref);
}

// ---- tick, render, colour space ------------------------------------------------

void transmit_tick(void* data, float) {
  auto* src = static_cast<transmit_source*>(data);
  host_stats& stats = stats_of(src->kind);

  waiting_frame frame = {};
  bool taken = false;
  bool cleared;
  // One frame is taken and cleared is read and reset in the same critical section, so a clear
  // cannot slip in between the two steps.
  pthread_mutex_lock(&src->mutex);
  if (src->waiting.size >= kFrameBytes) {
    circlebuf_pop_front(&src->waiting, &frame, kFrameBytes);
    taken = true;
  }
  cleared = src->cleared;
  src->cleared = false;
  pthread_mutex_unlock(&src->mutex);

  if (!taken && !cleared) {
    // With nothing new, a repeated tick is counted only while a picture is on screen and the
    // source is active.
    if (src->shown && obs_source_active(src->source)) stats.repeated_ticks.fetch_add(1);
    return;
  }

  bool bound = false;
  obs_enter_graphics();
  if (src->texture) {
    // The texture is reused only when a new picture matches the shown one's pixel format.
    // texture_rebind still recreates it if the size differs.
    if (taken && src->shown &&
        IOSurfaceGetPixelFormat(frame.surface) == IOSurfaceGetPixelFormat(src->shown)) {
      const bool ok = texture_rebind(&src->texture, frame.surface);
      obs_leave_graphics();
      if (!ok) {
        stats.not_bound.fetch_add(1);
        let_go(frame.surface);
        return;  // the old picture stays on screen
      }
      bound = true;
    } else {
      // A format change, or a clear with nothing taken, drops the texture.
      gs_texture_destroy(src->texture);
      src->texture = nullptr;
    }
  }
  if (!bound) {
    // A clear with no new picture leaves no texture, so render draws nothing.
    if (!taken) {
      obs_leave_graphics();
    } else {
      src->texture = texture_from_surface(frame.surface);
      obs_leave_graphics();
      if (!src->texture) {
        stats.not_bound.fetch_add(1);
        let_go(frame.surface);
        return;  // sized but blank until a picture binds
      }
    }
  }

  if (taken) stats_shown(stats, now_us(), frame.arrived_us, frame.sent_us);

  // The new picture keeps the frame's reference. After a clear, shown is null and the reported
  // size falls to 0.
  if (src->shown) let_go(src->shown);
  src->shown = taken ? frame.surface : nullptr;
  src->shown_width.exchange(taken ? static_cast<uint32_t>(IOSurfaceGetWidth(frame.surface)) : 0);
  src->shown_height.exchange(taken ? static_cast<uint32_t>(IOSurfaceGetHeight(frame.surface)) : 0);
}

void transmit_render(void* data, gs_effect_t*) {
  auto* src = static_cast<transmit_source*>(data);
  if (!src->texture) return;
  const enum gs_color_space space = gs_get_color_space();
  const bool previous = gs_framebuffer_srgb_enabled();
  // The framebuffer's sRGB setting is switched off for the draw and restored afterwards.
  gs_enable_framebuffer_srgb(false);
  // Textures here are plain 2D textures filled from the surface, so the
  // default effect draws them (a surface texture on the Mac is a rectangle
  // texture and takes the rectangle variant).
  gs_effect_t* effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
  gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), src->texture);
  // Only a plain sRGB target uses "Draw"; any other space takes "DrawSrgbDecompress".
  const char* technique = space == GS_CS_SRGB ? "Draw" : "DrawSrgbDecompress";
  while (gs_effect_loop(effect, technique)) gs_draw_sprite(src->texture, 0, 0, 0);
  gs_enable_framebuffer_srgb(previous);
}

enum gs_color_space transmit_color_space(void* data, size_t count,
                                         const enum gs_color_space* preferred_spaces) {
  auto* src = static_cast<transmit_source*>(data);
  // Only 'l10r' pictures offer 16-bit float sRGB, and only when the caller lists it; everything
  // else gets sRGB.
  if (src->shown && IOSurfaceGetPixelFormat(src->shown) == kCVPixelFormatType_30RGBLEPackedWideGamut) {
    for (size_t i = 0; i < count; ++i) {
      if (preferred_spaces[i] == GS_CS_SRGB_16F) return GS_CS_SRGB_16F;
    }
  }
  return GS_CS_SRGB;
}
