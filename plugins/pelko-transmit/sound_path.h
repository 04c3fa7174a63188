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
  // The object let go after empty doorbells (0: none): mapped again, it is
  // read on from where it was left instead of skipped.
  uint64_t left_dev = 0, left_ino = 0;
};

// Drops the mapping, if any; g_lock held.
void sound_ring_unmap(sound_ring* ring);

// Listener callback: a doorbell of `host` with `channels` channels. Runs under
// g_lock from start to end, output call included.
void on_audio(const char* host, uint32_t channels);

// The decision which application's own sound is recorded: the lowest kind
// whose source is registered and on air and whose plug-in asked for it with
// control bit 0. Line queue only.
void apply_sound_on_queue();

// The kind whose application sound is recorded, -1 when none. Any thread.
int32_t sound_recorded_host();

// From on_wants_video for every picture announced to an active source whose
// kind is the recorded one: warns once when no sound came for 5 s. Listener
// thread only.
void sound_check_silence();
