#pragma once
// The installer's steps, for plugin_installer.cpp and its tests.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One carried plug-in; `valid` is stored last so a reader on another thread
// never sees half an entry.
struct carried_plugin {
  std::atomic<bool> valid{false};
  uint8_t hash[20] = {};
  char version[32] = {};
};
// Entry 0 pelkoTransmit.bundle, entry 1 pelkoResolve.ofx.bundle.
extern carried_plugin g_carried[2];
inline constexpr const char* kCarriedBundles[2] = {"pelkoTransmit.bundle", "pelkoResolve.ofx.bundle"};

// Folder holding the carried zips; empty means Studio's own resources (the
// normal case). Tests point it elsewhere before anything reads it.
extern std::string g_carried_resources;
// The signing tool that verifies carried and installed bundles; empty means
// the one this build names.
extern std::string g_codesign_tool;
const std::string& codesign_tool();
// The signing tool a system-wide install puts where only root can change it;
// the administrator step prefers it. Tests point it elsewhere.
extern std::string g_system_codesign_tool;
// The tool the administrator step runs: the system-wide one when it exists,
// else codesign_tool(). The step itself refuses one another user can change.
const std::string& admin_codesign_tool();

// Error text into a caller's buffer, truncated and NUL-terminated.
void set_error(char* error, size_t size, std::string_view text);

// The carried zip of `bundle`, or "" when this Studio has none.
std::string carried_zip(const char* bundle);

// Unpacks the carried `bundle` into a new private temporary folder and
// verifies its signature; the bundle's path inside it, or nullopt with the
// reason. The caller deletes the folder (the parent of the path).
std::optional<std::string> stage(const char* bundle, char* error, size_t size);
// The same from a given zip, checked against `requirement` (none: unchecked).
std::optional<std::string> stage_zip(const std::string& zip, const char* bundle,
                                     const std::optional<std::string>& requirement, char* error, size_t size);

// The code-directory hash of a signed bundle.
bool code_hash(const std::string& bundle, uint8_t out[20]);
// CFBundleShortVersionString of Contents/Info.plist, or "".
std::string bundle_version(const std::string& bundle);
// The same from an Info.plist's text.
std::string plist_short_version(std::string_view xml);
// API version of an Adobe application from Contents/Application.xml ("7.0"
// when it cannot be read).
std::string api_version(const std::string& app);
// The same from an Application.xml's text.
std::string application_api_version(std::string_view xml);
// MediaCore folders of the installed versions of kind 0 or 1, without
// duplicates.
std::vector<std::string> mediacore_dirs(uint32_t kind);
void remove_legacy_au();

// Runs `tool` with `args`; its standard output and error joined. True on exit
// status 0, else the trimmed output (or the launch error) goes to `error`.
bool run(const std::string& tool, const std::vector<std::string>& args, char* error, size_t size);
// Runs a shell command with administrator rights through the elevation
// program ($PELKO_ADMIN_RUNNER; else none for root, pkexec for anyone else).
bool run_admin(const std::string& command, char* error, size_t size);
// A value as one single-quoted shell word.
std::string shell_quote(std::string_view value);

// The commands the Resolve install and removal hand to run_admin.
std::string resolve_install_command(const std::string& staged, const std::optional<std::string>& requirement);
std::string resolve_remove_command();

// The signer requirement built from Studio's own team identifier; none for
// an ad-hoc build (logged once).
const std::optional<std::string>& requirement();
