// `meter <source>`: the source's sound level, one log line a second while it
// plays ("level <source> 1s: <rms> dBFS rms, <peak> dBFS peak"), measured by
// libobs's volume meter as the source hands its sound to the mix.
#include <obs.h>
#include <util/platform.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "hosts/studio/script.h"
#include "hosts/studio/studio.h"

namespace pelko::studio {
namespace {

struct LevelMeter {
  std::string name;
  obs_volmeter_t* volmeter = nullptr;
  std::mutex mu;
  double power = 0;  // sum of the channels' mean squares
  size_t readings = 0;
  float peak = -INFINITY;
  uint64_t since = 0;
};

void Levels(void* param, const float magnitude[MAX_AUDIO_CHANNELS], const float peak[MAX_AUDIO_CHANNELS],
            const float[MAX_AUDIO_CHANNELS]) {
  auto* m = static_cast<LevelMeter*>(param);
  const int channels = std::clamp(obs_volmeter_get_nr_channels(m->volmeter), 1, MAX_AUDIO_CHANNELS);
  const uint64_t now = os_gettime_ns();
  std::lock_guard<std::mutex> hold(m->mu);
  for (int c = 0; c < channels; ++c) {
    if (std::isfinite(magnitude[c])) m->power += std::pow(10.0, magnitude[c] / 10.0);
    m->peak = std::max(m->peak, peak[c]);
  }
  m->readings += size_t(channels);
  if (m->since == 0) m->since = now;
  if (now - m->since < 1000000000) return;
  const double rms =
      m->readings ? 10.0 * std::log10(std::max(m->power / double(m->readings), 1e-12)) : -120.0;
  blog(LOG_INFO, "level %s 1s: %.1f dBFS rms, %.1f dBFS peak", m->name.c_str(), rms,
       std::isfinite(m->peak) ? double(m->peak) : -120.0);
  m->power = 0;
  m->readings = 0;
  m->peak = -INFINITY;
  m->since = now;
}

}  // namespace

bool Studio::CmdMeter(const Command& cmd) {
  if (cmd.words.size() != 1) return Fail(cmd, "usage: meter <source>");
  Source* src = Find(cmd, cmd.words[0]);
  if (!src) return false;
  auto meter = std::make_shared<LevelMeter>();
  meter->name = cmd.words[0];
  meter->volmeter = obs_volmeter_create(OBS_FADER_LOG);
  if (!meter->volmeter || !obs_volmeter_attach_source(meter->volmeter, src->source)) {
    if (meter->volmeter) obs_volmeter_destroy(meter->volmeter);
    return Fail(cmd, "no volume meter for " + cmd.words[0]);
  }
  obs_volmeter_add_callback(meter->volmeter, Levels, meter.get());
  // Destroying the meter waits for a callback under way.
  src->meter = std::shared_ptr<void>(meter.get(), [meter](void*) mutable {
    obs_volmeter_remove_callback(meter->volmeter, Levels, meter.get());
    obs_volmeter_destroy(meter->volmeter);
    meter.reset();
  });
  Print("metered " + cmd.words[0]);
  return true;
}

}  // namespace pelko::studio
