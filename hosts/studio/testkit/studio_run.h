// Runs pelko-studio with a script in a real process and collects its output.
#pragma once

#include <string>
#include <vector>

namespace pelko::studio::testkit {

struct StudioResult {
  int exit_code = -1;              // -1 when killed or not started
  std::vector<std::string> lines;  // standard output, one entry per line
  std::string stderr_text;

  // Lines that start with prefix.
  std::vector<std::string> With(const std::string& prefix) const;
  // Standard output joined for failure messages.
  std::string Text() const;
};

struct StudioRun {
  std::string display;                   // ":N"
  std::vector<std::string> plugin_dirs;  // default: the build's obs-plugins folder
  std::vector<std::string> extra_args;   // e.g. {"--canvas", "1920x1080"}
  int timeout_seconds = 240;
};

// Writes the script to a file in dir and runs the bundle's executable on it.
StudioResult RunStudio(const StudioRun& run, const std::string& script, const std::string& dir);

// The built executable and plug-in folders.
std::string StudioExecutable();
std::string BuildPluginDir();
std::string TestPluginDir();

// A fresh temporary folder (removed by the caller when it wants).
std::string MakeTempDir(const std::string& tag);

}  // namespace pelko::studio::testkit
