#pragma once
// The running applications, as the workspace knows them: an application is
// the *.app bundle that encloses a process's executable, and its bundle
// identifier is the CFBundleIdentifier of the bundle's Contents/Info.plist.
#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

struct RunningApplication {
  pid_t processIdentifier = 0;
  std::string bundleURL;         // the .app folder
  std::string bundleIdentifier;  // empty when its Info.plist names none
};

// runningApplicationWithProcessIdentifier: nullopt when no such process runs
// or its executable lies in no .app bundle.
std::optional<RunningApplication> RunningApplicationWithProcessIdentifier(pid_t pid);

// CFBundleIdentifier of a bundle folder's Contents/Info.plist (XML or binary);
// empty when there is none, it is not a text or the file is not a plist.
std::string BundleIdentifierOfBundle(const std::string& bundle);

// The innermost *.app folder that encloses `path`, empty when none does.
std::string EnclosingApplicationBundle(const std::string& path);

}  // namespace platform
