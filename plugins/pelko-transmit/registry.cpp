// The registry of connected plug-ins and the listener callbacks that keep it.
#include "plugins/pelko-transmit/registry.h"

#include <cstring>

#include "plugins/pelko-transmit/pelko-transmit.h"
#include "plugins/pelko-transmit/plugin_status.h"
#include "plugins/pelko-transmit/sound_path.h"
#include "plugins/pelko-transmit/stats.h"
#include "plugins/pelko-transmit/transmit_source.h"

namespace {

// Per host kind, all under g_lock.
uint32_t g_ctl_flags[kHostCount] = {};     // last control word
// plugin_status reads this pid and the version below under g_lock to decide whether a connected
// plug-in has already been alerted.
int64_t g_host_pid[kHostCount] = {};       // pid of the last connected plug-in, 0 when none yet
char g_host_version[kHostCount][33] = {};  // its version text

}  // namespace

// Out-of-range kinds read as no plug-in: pid 0, an empty version, control 0.
int64_t registry_pid(uint32_t kind) {
  return kind < kHostCount ? g_host_pid[kind] : 0;
}

const char* registry_version(uint32_t kind) {
  return kind < kHostCount ? g_host_version[kind] : "";
}

uint32_t registry_control(uint32_t kind) {
  return kind < kHostCount ? g_ctl_flags[kind] : 0;
}

void on_connected(const char* host, const char* version, int64_t pid) {
  const int kind = host_kind(host);
  // A plug-in of an unknown kind is only logged and never enters the registry.
  if (kind < 0) {
    blog(LOG_INFO, "pelko-transmit: plug-in '%s' %s connected, pid %lld%s", host, version,
         static_cast<long long>(pid), ", unknown to this build");
    return;
  }
  int64_t previous;
  bool has_source;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    previous = g_host_pid[kind];
    g_host_pid[kind] = pid;
    // strncpy leaves the copy unterminated when the version is 32 characters or longer, so byte 32
    // is set explicitly; a 40-character version keeps its first 32 characters.
    strncpy(g_host_version[kind], version, 32);
    g_host_version[kind][32] = '\0';
    has_source = transmit_registered(static_cast<uint32_t>(kind)) != nullptr;
  }
  blog(LOG_INFO, "pelko-transmit: plug-in '%s' %s connected, pid %lld%s", host, version,
       static_cast<long long>(pid), has_source ? "" : ", no source yet");
  // The status line is refreshed only for a new process; a reconnect from the same pid leaves it
  // as it is.
  if (pid != previous) submit_refresh_line();
  // Queued on every connect; check_connected itself skips a pid that has already been alerted.
  queue_check_connected(static_cast<uint32_t>(kind));
}

void on_disconnected(const char* host) {
  const int kind = host_kind(host);
  transmit_source* src = nullptr;
  obs_source_t* ref = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    src = kind >= 0 ? transmit_registered(static_cast<uint32_t>(kind)) : nullptr;
    if (src) {
      transmit_forget_plugin(src);
      // The reference keeps the source alive after g_lock is released, while it is cleared and its
      // format reset to zero.
      ref = obs_source_get_ref(transmit_obs_source(src));
    }
  }
  blog(LOG_INFO, "pelko-transmit: plug-in '%s' disconnected", host);
  if (ref) {
    transmit_clear(src);
    transmit_publish_format(ref, 0, 0, 0, 0);
    obs_source_release(ref);
  }
  submit_refresh_line();
}

void on_control(const char* host, uint32_t control) {
  const int kind = host_kind(host);
  if (kind < 0) return;
  uint32_t previous;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    previous = g_ctl_flags[kind];
    g_ctl_flags[kind] = control;
  }
  // Only a change of the control word is logged and refreshes the line.
  if (previous != control) {
    blog(LOG_INFO, "pelko-transmit: plug-in '%s' control 0x%x", host, control);
    submit_refresh_line();
  }
}

// Returns whether the kind's source is active. It returns false for an unknown host or when no
// source is registered.
bool on_wants_video(const char* host, uint32_t width, uint32_t height, uint32_t fps_num, uint32_t fps_den) {
  const int kind = host_kind(host);
  if (kind < 0) return false;
  bool changed = false;
  bool active;
  obs_source_t* ref = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    transmit_source* src = transmit_registered(static_cast<uint32_t>(kind));
    if (!src) return false;
    // The format is published only when transmit_note_format reports a change, and then outside
    // g_lock through a held reference.
    if (transmit_note_format(src, width, height, fps_num, fps_den)) {
      changed = true;
      ref = obs_source_get_ref(transmit_obs_source(src));
    }
    active = obs_source_active(transmit_obs_source(src));
  }
  if (changed) {
    blog(LOG_INFO, "pelko-transmit: '%s' sends %ux%u at %u/%u", host, width, height, fps_num, fps_den);
    if (ref) {
      transmit_publish_format(ref, width, height, fps_num, fps_den);
      obs_source_release(ref);
    }
  }
  // The silence check runs only for an active source whose kind is the host the sound is recorded
  // from.
  if (active && sound_recorded_host() == kind) sound_check_silence();
  return active;
}

void on_dropped(const char* host, uint32_t reason) {
  const int kind = host_kind(host);
  // The reason is checked against kDropReasonCount before it indexes the drop counters.
  if (kind < 0 || reason >= kDropReasonCount) return;
  stats_of(static_cast<uint32_t>(kind)).drops[reason].fetch_add(1);
}
