#pragma once
// Transmit sources: one OBS input source per editing application, showing the
// pictures its plug-in sends and playing its sound. The record is private to
// transmit_source.cpp; the registry and the sound path use the verbs below.
#include <obs-module.h>

#include <cstdint>

#include "platform/surface/surface.h"

struct transmit_source;
struct sound_ring;

// Source callbacks (registered by the module).
const char* transmit_get_name(void* type_data);
void* transmit_create(obs_data_t* settings, obs_source_t* source);
void transmit_destroy(void* data);
uint32_t transmit_width(void* data);
uint32_t transmit_height(void* data);
void transmit_update(void* data, obs_data_t* settings);
void transmit_air_changed(void* data);
void transmit_tick(void* data, float seconds);
void transmit_render(void* data, gs_effect_t* effect);
enum gs_color_space transmit_color_space(void* data, size_t count,
                                         const enum gs_color_space* preferred_spaces);

// Listener callback: queues a picture for its source.
void on_video(const char* host, platform::IOSurfaceRef surface, int64_t sent_us, uint32_t flags);

// ---- verbs; g_lock held ------------------------------------------------------------

// The registered source of a kind (the most recently created one), or null.
transmit_source* transmit_registered(uint32_t kind);
// The OBS source of a record.
obs_source_t* transmit_obs_source(const transmit_source* src);
// Stores an announced picture format; true when it differs from the last one.
bool transmit_note_format(transmit_source* src, uint32_t width, uint32_t height, uint32_t fps_num,
                          uint32_t fps_den);
// The plug-in deactivated: the announced size goes to 0 (the rate stays) and
// the AudioRing is let go.
void transmit_forget_plugin(transmit_source* src);
// The host's AudioRing mapping, for the sound path.
sound_ring* transmit_ring(transmit_source* src);

// ---- verbs; without g_lock, on a reference to the OBS source ------------------------

// Releases every waiting picture and has the next tick drop the shown one, so
// the source becomes empty.
void transmit_clear(transmit_source* src);
// Writes the four published format settings on the source.
void transmit_publish_format(obs_source_t* source, uint32_t width, uint32_t height, uint32_t fps_num,
                             uint32_t fps_den);
