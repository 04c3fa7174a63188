/*
 * Plays a stereo sine wave through the PulseAudio simple API on a thread of its own. Start stops
 * any earlier thread, opens a playback stream, then hands it to a new thread that writes 10 ms
 * blocks until the duration is played or Stop sets stop_, and Stop then joins it. That thread
 * alone drains and frees the stream.
 */
#include "hosts/resolve/clip_sound.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace resolvehost {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 480;  // 10 ms

}  // namespace

bool ClipSound::Start(double hz, double seconds, std::string* error) {
  Stop();
  static const pa_sample_spec kSpec = {PA_SAMPLE_FLOAT32LE, kRate, 2};
  int rc = 0;
  pa_simple* out = pa_simple_new(nullptr, "resolve-host", PA_STREAM_PLAYBACK, nullptr, "timeline", &kSpec,
                                 nullptr, nullptr, &rc);
  if (!out) {
    *error = pa_strerror(rc);
    return false;
  }
  stop_.store(false);
  thread_ = std::thread([this, out, hz, seconds] {
    // The duration in stereo frames; the last block is written whole, so playback may run up to
    // 479 frames past it.
    const uint64_t frames = static_cast<uint64_t>(seconds * kRate);
    std::vector<float> block(kBlock * 2);
    for (uint64_t f = 0; f < frames && !stop_.load(); f += kBlock) {
      for (uint32_t i = 0; i < kBlock; ++i) {
        const double t = static_cast<double>(f + i) / kRate;
        block[2 * i] = block[2 * i + 1] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * t));
      }
      // Blocks until the output has room: the server paces us in real time.
      if (pa_simple_write(out, block.data(), block.size() * sizeof(float), nullptr) < 0) break;
    }
    pa_simple_drain(out, nullptr);
    pa_simple_free(out);
  });
  return true;
}

void ClipSound::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace resolvehost
