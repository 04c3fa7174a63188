#pragma once
// The macOS folders the modules name, mapped onto this machine.
//
// Every absolute path goes under the root prefix PELKO_ROOT (empty by
// default), so a test can give the module a whole file system of its own.
// "/Library/OFX/Plugins" is the OpenFX plug-in folder, on Linux
// "/usr/OFX/Plugins". The home folder is $HOME, the per-user temporary
// folder $TMPDIR (else /tmp), both as the process found them.
#include <string>
#include <string_view>

namespace platform {

// `mac_path` (absolute, as the macOS code names it) on this machine.
std::string MapSystemPath(std::string_view mac_path);

// The user's home folder, without a trailing slash.
std::string HomeFolder();

// The per-user temporary folder, with a trailing slash (NSTemporaryDirectory).
std::string TemporaryFolder();

// The application bundle (*.app) that holds the running executable, or ""
// when it runs from no bundle.
std::string MainBundlePath();

// The path of `name`.`type` among the main bundle's resources
// (Contents/Resources), or "" when there is no such file.
std::string MainBundleResource(std::string_view name, std::string_view type);

}  // namespace platform
