#pragma once
// The registry of connected plug-ins: one slot per host kind, keyed by the
// source id a plug-in sends (its pid, version and control word), and the
// listener callbacks that keep it.
#include <cstdint>

// Listener callbacks.
void on_connected(const char* host, const char* version, int64_t pid);
void on_disconnected(const char* host);
void on_control(const char* host, uint32_t control);
bool on_wants_video(const char* host, uint32_t width, uint32_t height, uint32_t fps_num, uint32_t fps_den);
void on_dropped(const char* host, uint32_t reason);

// ---- verbs; g_lock held ------------------------------------------------------------

// Pid of the plug-in that connected last for the kind, 0 until one did.
int64_t registry_pid(uint32_t kind);
// Its version text (at most 32 characters).
const char* registry_version(uint32_t kind);
// The last control word received for the kind, 0 initially.
uint32_t registry_control(uint32_t kind);
