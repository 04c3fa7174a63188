#pragma once
// pelko-transmit: what every file of the module shares. The host table, the
// one module lock and the module's queues; each file keeps its own state and
// offers verbs to the others (registry.h, transmit_source.h, sound_path.h,
// stats.h).
#include <obs-module.h>

#include <cstdint>
#include <functional>
#include <mutex>

#include "plugins/pelko-transmit/mach_listener.h"

// Editing applications this build serves: 3 = Premiere Pro, After Effects
// and Resolve; 2 = the first two only.
#ifndef PELKO_SERVED_HOSTS
#define PELKO_SERVED_HOSTS 3
#endif

struct host_info {
  const char* word;         // the plug-in's source id on the wire
  const char* source_id;    // OBS source type id
  const char* label_key;    // locale key of the display name
  const char* missing_key;  // locale key shown when the application is absent
};

inline constexpr uint32_t kHostCount = 3;
inline constexpr uint32_t kServedHosts = PELKO_SERVED_HOSTS;
static_assert(kServedHosts == 2 || kServedHosts == 3);
extern const host_info kHosts[kHostCount];

// The served kind whose word equals `word`, or -1 ("unknown to this build").
int host_kind(const char* word);

// Microseconds of libobs's monotonic clock (the plug-ins' clock too).
uint64_t now_us();

// The one module lock. Held only for short copies and updates, never while
// calling into the listener, the installer or the UI; the per-source mutex is
// never taken under it. Verbs documented "g_lock held" expect the caller to
// hold it.
extern std::mutex g_lock;

// The callbacks the listener hands decoded messages to.
extern const pelko_listener_callbacks kCallbacks;

// Set once unload has begun; work queued earlier then does nothing.
bool pelko_unloading();

// The line queue: refresh_line (listener retry, then the sound decision) is
// its one regular work item; submitted after on-air changes, connects with a
// new pid, deactivates and control-word changes.
void refresh_line();
void submit_refresh_line();
// Runs `work` on the line queue and waits for it (not from the line queue).
void line_queue_sync(const std::function<void()>& work);
void line_queue_async(std::function<void()> work);
// The install queue, serial; an install or removal runs there to its end.
void install_queue_async(std::function<void()> work);
// Stops the one-second statistics timer and waits for a running tick (unload
// does this; a test that reads the counters itself too).
void stats_timer_stop();
