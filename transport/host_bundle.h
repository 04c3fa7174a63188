#pragma once
// The application this plug-in runs in, as its bundle describes it: the
// enclosing *.app of the running executable and its Contents/Info.plist.
#include <optional>
#include <string>

namespace pelko {

struct HostBundle {
  std::string identifier;    // CFBundleIdentifier, empty when unknown
  std::string shortVersion;  // CFBundleShortVersionString, empty when unknown
};

HostBundle MainHostBundle();

// A string value of an XML property list's top-level dictionary.
std::optional<std::string> PlistString(const std::string& plist, const std::string& key);

// Whether the process runs translated from another architecture. Linux has no
// such translation layer, so this is always false.
bool ProcessTranslated();

}  // namespace pelko
