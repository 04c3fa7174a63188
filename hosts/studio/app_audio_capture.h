#pragma once
// The application audio capture source type "sck_audio_capture" that Studio's
// OBS offers. Settings: "type" 1 = one application's sound, "application" =
// its bundle identifier. On Linux it records that application's own playback
// streams through the sound server's per-stream monitor (libpulse; PulseAudio
// or PipeWire's pulse server), for every process whose bundle identifier is
// the one asked for. Without a sound server it does not come up (no private
// data), as a capture without the system's permission does not.
namespace pelko::studio {

void RegisterAppAudioCapture();

}  // namespace pelko::studio
