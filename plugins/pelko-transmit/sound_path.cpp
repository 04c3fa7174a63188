// The sound path: AudioRing doorbells and the recorded sound of an editing
// application.
#include "plugins/pelko-transmit/sound_path.h"

#include <sys/mman.h>
#include <unistd.h>

#include "transport/audio_ring.h"

void sound_ring_unmap(sound_ring* ring) {
  if (ring->ring) munmap(ring->ring, pelko::kAudioRingSize);
  if (ring->ring_fd >= 0) close(ring->ring_fd);
  ring->ring = nullptr;
  ring->ring_fd = -1;
}

void on_audio(const char*, uint32_t) {
  // Doorbells are read here once the ring reader joins; until then a doorbell
  // is not read.
}
