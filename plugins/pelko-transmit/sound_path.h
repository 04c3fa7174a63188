#pragma once
// The sound path: AudioRing doorbells read on the listener thread and output
// on the host's transmit source, or, when a plug-in asks for it (control bit
// 0), the editing application's own sound recorded through Studio
// (app_audio.h) and re-emitted on that source.
#include <cstdint>

// One host's AudioRing mapping and its retry state. Lives in the host's
// transmit source; touched only under g_lock.
struct sound_ring {
  void* ring = nullptr;        // the mapping, null when not mapped
  int ring_fd = -1;            // -1 when none
  uint64_t ring_retry_ns = 0;  // earliest time of the next mapping attempt
  uint32_t empty_doorbells = 0;
};

// Drops the mapping, if any; g_lock held.
void sound_ring_unmap(sound_ring* ring);

// Listener callback: a doorbell of `host` with `channels` channels.
void on_audio(const char* host, uint32_t channels);
