// The sound path: AudioRing doorbells and the decision whose application
// sound Studio records.
#include "plugins/pelko-transmit/sound_path.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <util/platform.h>

#include <atomic>
#include <optional>

#include "platform/shm/shm.h"
#include "plugins/pelko-transmit/app_audio.h"
#include "plugins/pelko-transmit/pelko-transmit.h"
#include "plugins/pelko-transmit/registry.h"
#include "plugins/pelko-transmit/stats.h"
#include "plugins/pelko-transmit/transmit_source.h"
#include "transport/audio_ring.h"
#include "transport/protocol.h"

namespace {

// One mapping attempt a second: doorbells come every few milliseconds, and a
// missing or unusable ring must cost one clock read until then.
constexpr uint64_t kRingRetryNs = 1000000000;
// The third empty doorbell in a row lets the ring go; the next mapping skips
// to the producer's position.
constexpr uint32_t kEmptyDoorbellsBeforeUnmap = 3;
constexpr uint64_t kSilenceNs = 5000000000;
constexpr uint32_t kMinRate = 8000, kMaxRate = 192000, kDefaultRate = 48000;

// Sound taken from a ring before it is output: one doorbell's worth at most
// (8192 stereo float frames), so no doorbell allocates. g_lock.
alignas(16) uint8_t g_audio[pelko::kAudioRingMaxReadFrames * pelko::kAudioRingBytesPerFrame];
static_assert(sizeof g_audio == 65536);

// Written only on the line queue (the kind with an exchange); read anywhere.
std::atomic<int32_t> g_recorded_host{-1};
std::atomic<int64_t> g_recorded_pid{0};
// The silence warning was logged and sound has not come back since. Listener
// thread only.
bool g_silence_reported = false;

// Maps the ring for a doorbell of `host`; false when it is not there or not
// usable. g_lock held.
bool map_ring(sound_ring* ring, const char* host) {
  const uint64_t now = os_gettime_ns();
  if (now < ring->ring_retry_ns) return false;
  ring->ring_retry_ns = now + kRingRetryNs;
  // Only an object of this user is used (see platform/shm); another user's
  // counts as absent.
  const int fd = platform::ShmOpenExisting(pelko::kAudioRingName);
  if (fd < 0) return false;
  const std::optional<uint64_t> size = platform::ShmSize(fd);
  void* mapping = MAP_FAILED;
  if (size && *size >= pelko::kAudioRingSize) {
    mapping = mmap(nullptr, pelko::kAudioRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (mapping == MAP_FAILED) {
    blog(LOG_ERROR, "pelko-transmit: audio ring unusable (%lld bytes), reinstall the plug-in",
         static_cast<long long>(size.value_or(0)));
    close(fd);
    return false;
  }
  ring->ring = mapping;
  ring->ring_fd = fd;
  ring->empty_doorbells = 0;
  // Empty doorbells also come when the listener fell behind and one read
  // took the sound of several; the ring it let go for them is still the
  // sender's, and what was written since was written while we listened.
  struct stat st {};
  const bool same = ring->left_ino != 0 && fstat(fd, &st) == 0 && uint64_t(st.st_dev) == ring->left_dev &&
                    uint64_t(st.st_ino) == ring->left_ino;
  ring->left_dev = ring->left_ino = 0;
  if (!same) pelko::AudioRingSkipToWrite(mapping);
  blog(LOG_INFO, "pelko-transmit: %s audio ring mapped", host);
  return true;
}

uint32_t ring_rate(void* mapping) {
  const uint32_t rate =
      std::atomic_ref<uint32_t>(pelko::RingHeader(mapping)->sampleRate).load(std::memory_order_relaxed);
  return rate >= kMinRate && rate <= kMaxRate ? rate : kDefaultRate;
}

}  // namespace

void sound_ring_unmap(sound_ring* ring) {
  ring->left_dev = ring->left_ino = 0;
  if (ring->ring) munmap(ring->ring, pelko::kAudioRingSize);
  if (ring->ring_fd >= 0) close(ring->ring_fd);
  ring->ring = nullptr;
  ring->ring_fd = -1;
}

int32_t sound_recorded_host() {
  return g_recorded_host.load();
}

// ---- doorbells -------------------------------------------------------------------

void on_audio(const char* host, uint32_t channels) {
  const int kind = host_kind(host);
  if (kind < 0) return;
  std::lock_guard<std::mutex> hold(g_lock);
  transmit_source* src = transmit_registered(static_cast<uint32_t>(kind));
  if (!src) return;
  // While the application's own sound is recorded the ring waits; what it
  // gathers meanwhile plays once the recording stops.
  if (g_recorded_host.load() == kind) return;
  sound_ring* ring = transmit_ring(src);
  if (!ring->ring && !map_ring(ring, host)) return;

  uint64_t unread = 0;
  const uint32_t frames =
      pelko::AudioRingRead(ring->ring, channels, reinterpret_cast<float*>(g_audio), &unread);
  stats_doorbell(static_cast<uint32_t>(kind), frames, static_cast<int64_t>(unread));
  if (frames == 0) {
    if (++ring->empty_doorbells >= kEmptyDoorbellsBeforeUnmap) {
      struct stat st {};
      const bool known = fstat(ring->ring_fd, &st) == 0;
      sound_ring_unmap(ring);
      if (known) ring->left_dev = uint64_t(st.st_dev), ring->left_ino = uint64_t(st.st_ino);
    }
    return;
  }
  ring->empty_doorbells = 0;

  obs_source_t* source = transmit_obs_source(src);
  if (!obs_source_active(source)) return;  // read, so the ring does not fill, but not heard
  struct obs_source_audio audio = {};
  audio.data[0] = g_audio;
  audio.frames = frames;
  audio.speakers = channels == 1 ? SPEAKERS_MONO : SPEAKERS_STEREO;
  audio.format = AUDIO_FORMAT_FLOAT;
  audio.samples_per_sec = ring_rate(ring->ring);
  audio.timestamp = os_gettime_ns();
  obs_source_output_audio(source, &audio);
}

// ---- the decision ------------------------------------------------------------------

void apply_sound_on_queue() {
  int32_t kind = -1;
  int64_t pid = 0;
  obs_source_t* ref = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (uint32_t k = 0; k < kHostCount; ++k) {
      transmit_source* src = transmit_registered(k);
      if (!src || !(registry_control(k) & 1u) || registry_pid(k) <= 0) continue;
      if (!obs_source_active(transmit_obs_source(src))) continue;
      kind = static_cast<int32_t>(k);
      pid = registry_pid(k);
      ref = obs_source_get_ref(transmit_obs_source(src));
      break;
    }
  }
  if (kind == g_recorded_host.load() && pid == g_recorded_pid.load()) {
    obs_source_release(ref);
    return;
  }
  pelko_app_audio_stop();
  g_recorded_host.exchange(-1);
  g_recorded_pid.store(0);
  if (kind >= 0 && ref && pelko_app_audio_start(ref, pid)) {
    g_recorded_host.exchange(kind);
    g_recorded_pid.store(pid);
  }
  obs_source_release(ref);
}

// ---- silence -----------------------------------------------------------------------

void sound_check_silence() {
  const uint64_t heard = pelko_app_audio_heard_ns();
  const uint64_t elapsed = os_gettime_ns() - heard;
  const bool silent = elapsed > kSilenceNs;
  if (silent && !g_silence_reported) {
    blog(LOG_WARNING,
         "pelko-transmit: no host sound for 5 s while pictures flow; Resolve monitors through hardware. Set "
         "I/O Engine 'System Audio' and 'Mirror audio I/O engine output'");
  }
  g_silence_reported = silent;
}
