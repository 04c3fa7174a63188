// plugin_status: the plug-in line and its buttons in each transmit source's
// properties, the install queue's work, and the update alerts.
#include "plugins/pelko-transmit/plugin_status.h"

#include <callback/calldata.h>
#include <callback/proc.h>

#include <cstring>
#include <exception>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "plugins/pelko-transmit/plugin_installer.h"
#include "plugins/pelko-transmit/registry.h"
#include "plugins/pelko-transmit/transmit_source.h"

namespace {

// Per host kind; g_lock.
bool g_installing[kHostCount] = {};          // an install or removal is queued or running
// Filled by run_installer after a failed install or removal and shown by transmit_properties as
// the error status line; queue_install clears it when new work is asked for.
char g_install_error[kHostCount][256] = {};  // text of the last failure; empty after a success
// UI thread only.
int64_t g_alerted[kHostCount] = {};  // pid whose plug-in was alerted (or covered at start)
// check_connected returns early until this is set, so a plug-in that connects while the start-up
// alert is pending gets no alert of its own; startup_check then checks every kind itself.
bool g_start_checked = false;        // startup_check has finished its alert

// The status line of the properties view; a failure text fills most of it.
constexpr size_t kStatusMax = 287;

const char* text(const char* key) {
  return obs_module_text(key);
}

const char* label(uint32_t kind) {
  return text(kHosts[kind].label_key);
}

// The row must point into kHosts; the index comes from pointer subtraction, so &kHosts[2] gives
// kind 2.
uint32_t kind_of(const host_info* row) {
  return static_cast<uint32_t>(row - kHosts);
}

// What the install button does: one queued work item per kind at a time.
void queue_install(uint32_t kind, bool install) {
  // The flag is set and the error cleared even when work is already queued, so a second click only
  // refreshes the state and never queues a second item; run_installer clears the flag when it
  // finishes.
  bool already;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    already = g_installing[kind];
    g_installing[kind] = true;
    g_install_error[kind][0] = '\0';
  }
  if (!already) install_queue_async([kind, install] { run_installer(kind, install); });
}

// Each new search starts after the inserted text (at + m), so text inserted by a replacement is
// never searched again. For example, replacing "%1" with "x%1" in "%1%1" gives "x%1x%1".
void replace_all(std::string& s, const char* from, const char* to) {
  const size_t n = strlen(from), m = strlen(to);
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + m)) s.replace(at, n, to);
}

}  // namespace

// A null argument counts as an empty string, and any placeholder the locale text lacks is simply
// left out.
std::string fill(const char* key, const char* a, const char* b, const char* c) {
  std::string out = text(key);
  replace_all(out, "%1", a ? a : "");
  replace_all(out, "%2", b ? b : "");
  replace_all(out, "%3", c ? c : "");
  return out;
}

// The harm text comes first. Then comes either the several-hosts restart text or the single-host
// one naming `host_label`. Last, when `admin` is set, the administrator text follows `separator`.
std::string closing(bool several, const char* host_label, bool admin, const char* separator) {
  std::string out =
      std::string(text("Alert.Harm")) + " " +
      (several ? std::string(text("Alert.RestartSeveral")) : fill("Alert.RestartOne", host_label));
  if (admin) out += std::string(separator) + text("Alert.Admin");
  return out;
}

// The buttons go to the presenter as one newline-separated string, so index 0 is the update button
// and index 1 is "later". When no presenter is registered, `button` stays 1 and the answer counts
// as later.
bool ask_update(const std::string& title, const std::string& body, const char* update_key) {
  const std::string buttons = std::string(text(update_key)) + "\n" + text("Alert.Later");
  calldata_t cd = {};
  calldata_set_string(&cd, "title", title.c_str());
  calldata_set_string(&cd, "text", body.c_str());
  calldata_set_string(&cd, "buttons", buttons.c_str());
  calldata_set_int(&cd, "cancel", 1);  // Escape answers "later"
  long long button = 1;
  if (proc_handler_call(obs_get_proc_handler(), "pelko_present_alert", &cd)) {
    button = calldata_int(&cd, "button");
  } else {
    blog(LOG_WARNING, "pelko-transmit: no alert presenter in this Studio: %s", title.c_str());
  }
  calldata_free(&cd);
  const bool update = button == 0;
  blog(LOG_INFO, "pelko-transmit: plug-in alert answered %s", update ? "update" : "later");
  return update;
}

// ---- properties -------------------------------------------------------------------

obs_properties_t* transmit_properties(void*, void* type_data) {
  // The host kind travels as an integer stored in the pointer. An out-of-range kind gets an empty
  // property list.
  const uint32_t kind = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(type_data));
  obs_properties_t* props = obs_properties_create();
  if (kind >= kHostCount) return props;

  bool installing;
  std::string error;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    installing = g_installing[kind];
    error = g_install_error[kind];
  }
  pelko_plugin_status st;
  pelko_plugin_state(&st, kind);

  std::string status;
  enum obs_text_info_type level = OBS_TEXT_INFO_NORMAL;
  // Status precedence: work in progress, then the last failure, then a missing application, then a
  // differing plug-in, then the installed version, then not installed.
  if (installing) {
    status = text("Plugin.Working");
  } else if (!error.empty()) {
    status = error;
    level = OBS_TEXT_INFO_ERROR;
  } else if (!st.host) {
    status = text(kHosts[kind].missing_key);
  } else if (st.differs) {
    // Different version strings show both versions. Equal strings mean only the code-directory
    // hash differs, so the other-build text shows one version.
    status = strcmp(st.installed_version, st.carried_version) != 0
                 ? fill("Plugin.Differs", st.installed_version, st.carried_version, label(kind))
                 : fill("Plugin.OtherBuild", st.installed_version, "", label(kind));
    level = OBS_TEXT_INFO_WARNING;
  } else if (st.installed) {
    status = std::string(text("Plugin.Installed")) + " " + st.installed_version;
  } else {
    status = text("Plugin.NotInstalled");
  }
  // kStatusMax is 287 characters; longer text is cut off there.
  if (status.size() > kStatusMax) status.resize(kStatusMax);

  obs_property_t* line = obs_properties_add_text(props, "plugin", text("Plugin"), OBS_TEXT_INFO);
  obs_property_set_long_description(line, status.c_str());
  obs_property_text_set_info_type(line, level);
  // This libobs cannot draw a button beside another (no inline buttons): the
  // remove button follows the install button on its own row.
  void* row = const_cast<host_info*>(&kHosts[kind]);
  obs_property_t* install =
      obs_properties_add_button2(props, "install", text("Plugin.Install"), installer_clicked, row);
  // Install needs the application to be present, and remove needs an installed copy. Both buttons
  // stay disabled while work is queued or running.
  obs_property_set_enabled(install, !installing && st.host);
  obs_property_t* remove =
      obs_properties_add_button2(props, "remove", text("Plugin.Remove"), installer_clicked, row);
  obs_property_set_enabled(remove, !installing && st.installed);
  return props;
}

// Any button not named "install" means removal. Exceptions are logged rather than passed on into
// libobs. Returning true asks the view to rebuild.
bool installer_clicked(obs_properties_t*, obs_property_t* property, void* host_row) {
  try {
    const char* name = obs_property_name(property);
    queue_install(kind_of(static_cast<const host_info*>(host_row)), name && strcmp(name, "install") == 0);
  } catch (const std::exception& e) {
    blog(LOG_ERROR, "pelko-transmit: %s", e.what());
  }
  return true;
}

// Runs on the install queue and blocks there until the install or removal tool finishes.
void run_installer(uint32_t kind, bool install) {
  char error[256] = {};
  const int done = install ? pelko_plugin_install(kind, error, sizeof error)
                           : pelko_plugin_remove(kind, error, sizeof error);
  blog(done ? LOG_INFO : LOG_ERROR, "pelko-transmit: %s plug-in %s %s%s", kHosts[kind].word,
       install ? "install" : "removal", done ? "done" : "failed: ", done ? "" : error);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_installing[kind] = false;
    // On success a single NUL byte is copied, leaving an empty error. On failure the whole
    // 256-byte buffer is copied, and the next line makes sure it ends in a terminator.
    memcpy(g_install_error[kind], done ? "" : error, done ? 1 : sizeof error);
    g_install_error[kind][sizeof g_install_error[kind] - 1] = '\0';
  }
  // Rebuilding the properties re-enables the buttons and shows the result.
  refresh_properties();
}

void refresh_properties() {
  // References are taken under g_lock and used after it is released. They keep each source alive,
  // and the updates then run without the lock held.
  obs_source_t* refs[kHostCount] = {};
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (uint32_t k = 0; k < kHostCount; ++k) {
      if (transmit_source* src = transmit_registered(k))
        refs[k] = obs_source_get_ref(transmit_obs_source(src));
    }
  }
  for (obs_source_t* ref : refs) {
    if (!ref) continue;
    obs_source_update_properties(ref);
    obs_source_release(ref);
  }
}

// ---- alerts ------------------------------------------------------------------------

void startup_check() {
  if (pelko_unloading()) return;
  // The views rebuild now that the carried versions have been read.
  refresh_properties();

  std::string lines;
  bool marked[kHostCount] = {};
  int count = 0;
  uint32_t last = 0;
  // Only the first kServedHosts kinds are checked here, and a kind is marked only when its
  // application is present and its plug-in differs.
  for (uint32_t kind = 0; kind < kServedHosts; ++kind) {
    pelko_plugin_status st;
    pelko_plugin_state(&st, kind);
    if (!st.host || !st.differs) continue;
    const std::string line = strcmp(st.installed_version, st.carried_version) != 0
                                 ? fill("Alert.Line", label(kind), st.installed_version, st.carried_version)
                                 : fill("Alert.LineBuild", label(kind), st.installed_version);
    lines += (lines.empty() ? "" : "\n") + line;
    blog(LOG_INFO, "pelko-transmit: installed %s plug-in %s differs from the carried %s", kHosts[kind].word,
         st.installed_version, st.carried_version);
    marked[kind] = true;
    last = kind;
    ++count;
  }
  if (count > 0) {
    // With two differing kinds, `several` picks the several-hosts restart text and
    // "Alert.UpdateSeveral". The administrator line appears when kind 2 is marked, because its
    // install needs administrator rights.
    const std::string body = lines + "\n\n" + closing(count >= 2, label(last), marked[2], "\n");
    const bool several = count >= 2;
    const std::string title = several ? text("Alert.Several") : fill("Alert.One", label(last));
    if (ask_update(title, body, several ? "Alert.UpdateSeveral" : "Alert.UpdateOne")) {
      for (uint32_t kind = 0; kind < kHostCount; ++kind) {
        if (marked[kind]) queue_install(kind, true);
      }
    }
  }
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // Marked kinds record the pid already connected, so check_connected does not alert that
    // process a second time. Unmarked kinds get 0, so a connected plug-in of theirs is still
    // checked below.
    for (uint32_t kind = 0; kind < kHostCount; ++kind)
      g_alerted[kind] = marked[kind] ? registry_pid(kind) : 0;
  }
  g_start_checked = true;
  // Covers plug-ins that connected before g_start_checked was set, since check_connected skipped
  // them then.
  for (const host_info& row : kHosts) check_connected(&row);
}

void check_connected(const host_info* row) {
  const uint32_t kind = kind_of(row);
  int64_t pid;
  char version[33];
  {
    std::lock_guard<std::mutex> hold(g_lock);
    pid = registry_pid(kind);
    snprintf(version, sizeof version, "%s", registry_version(kind));
  }
  // At most one alert per plug-in process: pid 0 means nothing has connected, and an equal pid has
  // already been alerted or covered.
  if (pelko_unloading() || !g_start_checked || pid == 0 || g_alerted[kind] == pid) return;

  pelko_plugin_status st;
  pelko_plugin_state(&st, kind);
  // The reported version is compared only when the carried version could be read. An empty carried
  // version leaves only `differs` to decide.
  const bool other_version = st.carried_version[0] && strcmp(st.carried_version, version) != 0;
  if (!other_version && !st.differs) return;
  // The pid is recorded before asking, so the alert is not repeated for this process whatever the
  // user answers.
  g_alerted[kind] = pid;

  const std::string body = (other_version ? fill("Alert.Runs", label(kind), version, st.carried_version)
                                          : fill("Alert.RunsBuild", label(kind), version)) +
                           " " + closing(false, label(kind), kind == 2, " ");
  blog(LOG_INFO, "pelko-transmit: %s connected with plug-in %s, this Studio carries %s", kHosts[kind].word,
       version, st.carried_version);
  if (ask_update(fill("Alert.One", label(kind)), body, "Alert.UpdateOne")) queue_install(kind, true);
}

// ---- queued from elsewhere ---------------------------------------------------------------

void start_carried_read() {
  platform::GlobalQueue(platform::QoS::kUtility)->Async([] {
    try {
      pelko_plugin_read_carried();
    } catch (const std::exception& e) {
      blog(LOG_ERROR, "pelko-transmit: reading the carried plug-ins: %s", e.what());
    }
    // The start-up check is not queued once the module is unloading or libobs is not initialized.
    if (pelko_unloading() || !obs_initialized()) return;
    obs_queue_task(
        OBS_TASK_UI,
        [](void*) {
          try {
            startup_check();
          } catch (const std::exception& e) {
            blog(LOG_ERROR, "pelko-transmit: start-up check: %s", e.what());
          }
        },
        nullptr, false);
  });
}

void queue_check_connected(uint32_t kind) {
  // The task receives the address of the kind's static kHosts row, which stays valid until the
  // task runs.
  if (kind >= kHostCount || !obs_initialized()) return;
  obs_queue_task(
      OBS_TASK_UI,
      [](void* row) {
        try {
          check_connected(static_cast<const host_info*>(row));
        } catch (const std::exception& e) {
          blog(LOG_ERROR, "pelko-transmit: plug-in check: %s", e.what());
        }
      },
      const_cast<host_info*>(&kHosts[kind]), false);
}
