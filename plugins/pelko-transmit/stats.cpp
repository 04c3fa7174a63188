// Statistics lines: counters filled by the listener thread and the graphics
// thread, taken and zeroed once a second by the statistics timer.
#include "plugins/pelko-transmit/stats.h"

#include <cinttypes>
#include <cstdio>

#include "plugins/pelko-transmit/pelko-transmit.h"

namespace {

// One record per host kind, also on builds that serve two.
host_stats g_stats[kHostCount];

}  // namespace

// An out-of-range kind falls back to record 0 instead of indexing past the array, so its events
// are counted under kind 0.
host_stats& stats_of(uint32_t kind) {
  return g_stats[kind < kHostCount ? kind : 0];
}

// Every doorbell counts once and raises the per-second unread maximum. A doorbell with frames adds
// them to audio_frames, and one with none counts as empty instead.
void stats_doorbell(uint32_t kind, uint32_t frames, int64_t unread) {
  host_stats& s = stats_of(kind);
  s.doorbells.fetch_add(1, std::memory_order_relaxed);
  stats_raise(s.unread_max, unread);
  if (frames) {
    s.audio_frames.fetch_add(frames, std::memory_order_relaxed);
  } else {
    s.empty.fetch_add(1, std::memory_order_relaxed);
  }
}

// On failure compare_exchange_weak reloads `current`, so the loop ends once the stored value is at
// least `value` or our write landed; a spurious failure just retries. Relaxed order is enough
// because only the value matters, not its order against other counters.
void stats_raise(std::atomic<int64_t>& field, int64_t value) {
  int64_t current = field.load(std::memory_order_relaxed);
  while (value > current && !field.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

void stats_arrival(host_stats& stats, uint64_t now, uint64_t interval_us, uint32_t flags) {
  stats.arrived.fetch_add(1, std::memory_order_relaxed);
  const uint64_t previous = stats.last_arrival_us;
  // Updated before any early return, so the next continuous arrival measures its gap from this one
  // even when this one's gap was not measured.
  stats.last_arrival_us = now;
  // Gaps mean something only in continuous playback at a known rate.
  if (interval_us == 0 || flags != 1 || previous == 0) return;
  // The unsigned difference is read as signed. A clock that went back gives a negative gap, which
  // raises no maximum and is kept out of `gaps` by the `gap > 0` test.
  const int64_t gap = static_cast<int64_t>(now - previous);
  // A gap over 999999 µs (about a second) counts as a pause, and is kept out of the gap maximum
  // and the gap count.
  if (gap > 999999) {
    stats.pauses.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  stats_raise(stats.gap_max_us, gap);
  // A gap counts when it exceeds 1.5 intervals. At interval 16667 µs (60 fps) the limit is
  // 25000500: a gap of 25001 µs gives 25001000 and counts, one of 25000 gives 25000000 and does
  // not.
  if (gap > 0 && static_cast<uint64_t>(gap) * 1000 > interval_us * 1500) {
    stats.gaps.fetch_add(1, std::memory_order_relaxed);
  }
}

void stats_shown(host_stats& stats, uint64_t now, uint64_t arrived_us, int64_t sent_us) {
  stats.shown.fetch_add(1, std::memory_order_relaxed);
  stats_raise(stats.wait_max_us, static_cast<int64_t>(now - arrived_us));
  // Computed before the check. A sent time later than `now` wraps to a huge unsigned value and
  // fails the 10 s test, as does any latency of 10 s or more.
  const uint64_t latency = now - static_cast<uint64_t>(sent_us);
  // A time from another clock (or none) says nothing about latency.
  if (sent_us > 0 && latency < 10000000) {
    stats.latency_sum_us.fetch_add(latency, std::memory_order_relaxed);
    stats.latency_count.fetch_add(1, std::memory_order_relaxed);
    stats_raise(stats.latency_max_us, static_cast<int64_t>(latency));
  }
}

// Each exchange(0) takes and resets its counter in one step, so no event is lost between read and
// reset. The counters are taken one after another, so an event landing mid-loop may show in this
// line for one counter and in the next line for another.
void stats_tick() {
  for (uint32_t kind = 0; kind < kHostCount; ++kind) {
    host_stats& s = g_stats[kind];
    const uint32_t arrived = s.arrived.exchange(0);
    const uint32_t shown = s.shown.exchange(0);
    const uint32_t replaced = s.replaced.exchange(0);
    const uint32_t repeated_ticks = s.repeated_ticks.exchange(0);
    const uint32_t gaps = s.gaps.exchange(0);
    const uint32_t pauses = s.pauses.exchange(0);
    const uint32_t not_bound = s.not_bound.exchange(0);
    const uint32_t latency_count = s.latency_count.exchange(0);
    uint32_t drops[kDropReasonCount];
    for (uint32_t r = 0; r < kDropReasonCount; ++r) drops[r] = s.drops[r].exchange(0);
    const int64_t gap_max_us = s.gap_max_us.exchange(0);
    const uint64_t latency_sum_us = s.latency_sum_us.exchange(0);
    const int64_t latency_max_us = s.latency_max_us.exchange(0);
    const int64_t wait_max_us = s.wait_max_us.exchange(0);
    const int64_t unread_max = s.unread_max.exchange(0);
    const uint32_t doorbells = s.doorbells.exchange(0);
    const uint32_t audio_frames = s.audio_frames.exchange(0);
    const uint32_t empty = s.empty.exchange(0);

    const char* word = kHosts[kind].word;
    if (drops[kDropSizeCap] || not_bound || drops[kDropSurfaceNotFound] || drops[kDropUnlikeMeta]) {
      blog(LOG_ERROR,
           "pelko-transmit: %s 1s: %u frames over the size cap, %u surfaces not found, %u unlike their meta, "
           "%u textures not bound",
           word, drops[kDropSizeCap], drops[kDropSurfaceNotFound], drops[kDropUnlikeMeta], not_bound);
    }
    // The counters of a host with no doorbells, arrivals or off-air drops are already zeroed
    // above; such a host just prints no main line.
    if (!doorbells && !arrived && !drops[kDropOffAir]) continue;
    char latency[48];
    if (latency_count == 0) {
      snprintf(latency, sizeof latency, "n/a");
    } else {
      // Integer milliseconds: a sum of 50000 µs over 3 latencies gives 16666 µs, printed as 16.
      snprintf(latency, sizeof latency, "%lld/%lld ms avg/max",
               static_cast<long long>(latency_sum_us / latency_count) / 1000,
               static_cast<long long>(latency_max_us / 1000));
    }
    blog(LOG_DEBUG,
         "pelko-transmit: %s 1s: arrived %u (gaps %u, max %lld ms, pauses %u), shown %u, replaced %u, "
         "repeated ticks %u, latency %s, wait max %lld ms, off air %u; audio: doorbells %u, frames %u, "
         "unread max %lld, empty %u",
         word, arrived, gaps, static_cast<long long>(gap_max_us / 1000), pauses, shown, replaced,
         repeated_ticks, latency, static_cast<long long>(wait_max_us / 1000), drops[kDropOffAir], doorbells,
         audio_frames, static_cast<long long>(unread_max), empty);
  }
}
