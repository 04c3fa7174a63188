#pragma once
// Statistics: per-host counters raised where the events happen (listener and
// graphics threads), taken and zeroed once a second by stats_tick on the
// statistics queue. Every counter is atomic: no lock, one atomic operation per
// event (a short compare-and-swap loop for maxima).
#include <atomic>
#include <cstdint>

#include "plugins/pelko-transmit/mach_listener.h"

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

// The counters of host kind `kind` (0..2), for the files that count events.
host_stats& stats_of(uint32_t kind);

// A doorbell handled with a mapped ring: `frames` taken (0: an empty one)
// with `unread` frames found waiting.
void stats_doorbell(uint32_t kind, uint32_t frames, int64_t unread);

// The one-second timer's work: one error line and one main line per host.
void stats_tick();
