#pragma once
// The editor plug-ins this Studio carries in its own bundle: what is carried,
// what is installed for each editing application, install and removal.
//
// Host kinds as everywhere in the module: 0 Premiere Pro, 1 After Effects
// (both take pelkoTransmit.bundle in the user's MediaCore folders), 2 Resolve
// (pelkoResolve.ofx.bundle in the system's OpenFX folder, with administrator
// rights).
#include <cstddef>
#include <cstdint>

struct pelko_plugin_status {
  bool host;                   // the editing application is present
  bool installed;              // at least one install location holds the bundle
  char installed_version[32];  // short version of the installed copy reported
  bool differs;                // an installed copy is not the carried one
  char carried_version[32];    // empty when the carried plug-in is not readable
};
static_assert(sizeof(pelko_plugin_status) == 67);

// A copy of the module installed on its own (in OBS Studio's plug-in folder)
// carries the plug-in zips in its data folder and the signing tool beside its
// binary; a Studio whose bundle carries the zips keeps its own. At load,
// before anything reads them.
void pelko_plugin_use_module_files(const char* binary_path, const char* data_path);

// Reads the identity (code-directory hash, version) of both carried plug-ins.
// Once at load, on a background queue; logs what it found.
void pelko_plugin_read_carried();

// Fills `status` for `kind` from the file system and the carried identities.
// Any thread.
pelko_plugin_status* pelko_plugin_state(pelko_plugin_status* status, uint32_t kind);

// Install (or update) and remove. 1 when done; 0 with the reason in `error`
// (truncated to `size`, NUL-terminated). Blocking: they run tools and, for
// Resolve, wait for the administrator's answer. One at a time per kind.
int pelko_plugin_install(uint32_t kind, char* error, size_t size);
int pelko_plugin_remove(uint32_t kind, char* error, size_t size);
