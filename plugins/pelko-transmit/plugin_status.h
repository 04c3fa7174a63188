#pragma once
// The user's side of the installer: each transmit source's properties show its
// editing application's plug-in with install and remove buttons, and two modal
// alerts offer an update when an installed or a connected plug-in is not the
// one this Studio carries.
#include <obs-module.h>

#include <cstdint>
#include <string>

#include "plugins/pelko-transmit/pelko-transmit.h"

// The source type's properties callback; `type_data` is the host kind.
obs_properties_t* transmit_properties(void* data, void* type_data);
// Both buttons; `host_row` is the kHosts row of the source's kind.
bool installer_clicked(obs_properties_t* props, obs_property_t* property, void* host_row);
// Install queue work item.
void run_installer(uint32_t kind, bool install);
// Makes every open properties view of the three sources rebuild itself.
void refresh_properties();
// UI tasks.
void startup_check();
void check_connected(const host_info* row);

// Load's background step: reads the carried plug-ins, then queues the
// start-up check as a UI task unless the module is unloading.
void start_carried_read();
// Queued by on_connected: check_connected for `kind` as a UI task.
void queue_check_connected(uint32_t kind);

// The locale text of `key` with "%1", then "%2", then "%3" replaced.
std::string fill(const char* key, const char* a = "", const char* b = "", const char* c = "");
std::string closing(bool several, const char* label, bool admin, const char* separator);
// A modal alert; true when the user chose the update button.
bool ask_update(const std::string& title, const std::string& text, const char* update_key);
