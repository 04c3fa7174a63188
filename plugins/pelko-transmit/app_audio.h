#pragma once
// Recording an editing application's own sound through Studio's application
// audio capture ("sck_audio_capture") and re-emitting it on a transmit source.
// Start and stop run on the line queue only; the capture source and the target
// are touched only there.
#include <obs-module.h>

#include <cstdint>

// Records the sound of the application that runs as `pid` and plays it on
// `target`. False, with an ERROR line, when the pid has no application with a
// bundle identifier or the capture does not come up.
bool pelko_app_audio_start(obs_source_t* target, int64_t pid);
// Stops the recording, if any.
void pelko_app_audio_stop();
// libobs monotonic time of the last block forwarded, or of the start; 0 after
// a stop. Any thread.
uint64_t pelko_app_audio_heard_ns();
