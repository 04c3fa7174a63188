#pragma once
// The transmit source's record, for transmit_source.cpp and the tests that
// watch its texture. Everyone else goes through transmit_source.h.
#include <obs-module.h>
#include <pthread.h>
#include <util/circlebuf.h>

#include <atomic>
#include <cstdint>

#include "platform/surface/surface.h"
#include "plugins/pelko-transmit/sound_path.h"
#include "plugins/pelko-transmit/transmit_source.h"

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
  sound_ring ring;

  pthread_mutex_t mutex;  // guards waiting and cleared
  struct circlebuf waiting = {};
  bool cleared = false;

  // Graphics thread.
  platform::IOSurfaceRef shown = nullptr;
  gs_texture_t* texture = nullptr;
  std::atomic<uint32_t> shown_width{0}, shown_height{0};
};
