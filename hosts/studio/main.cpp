// pelko-studio: a headless Studio driven by a script of commands.
//
//   pelko-studio [--plugins DIR]... [--locale NAME] [--canvas WxH] [--fps N]
//                [--config DIR] [--log-level error|warning|info|debug]
//                [--alerts script|desktop] [SCRIPT]
//
// Alerts are answered by the script's "answer" commands, or with
// "--alerts desktop" by the user in a real dialog on the desktop.
// The script is read from SCRIPT, or from standard input when none is given or
// it is "-". Exit status: 0 when every command succeeded, 1 when one failed,
// 2 when Studio could not start.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "hosts/studio/studio.h"

namespace {

void Usage() {
  std::cerr << "usage: pelko-studio [--plugins DIR]... [--locale NAME] [--canvas WxH] [--fps N]\n"
               "                    [--config DIR] [--log-level error|warning|info|debug]\n"
               "                    [--alerts script|desktop] [SCRIPT|-]\n";
}

// The plug-in folder beside the bundle: <dir>/pelko-studio.app/Contents/MacOS/pelko-studio
// -> <dir>/obs-plugins.
std::string DefaultPluginDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  const std::filesystem::path dir =
      exe.parent_path().parent_path().parent_path().parent_path() / "obs-plugins";
  return std::filesystem::is_directory(dir, ec) ? dir.string() : "";
}

}  // namespace

int main(int argc, char** argv) {
  pelko::studio::Options options;
  std::string script = "-";
  bool plugins_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        exit(2);
      }
      return argv[++i];
    };
    if (arg == "--plugins") {
      options.plugin_dirs.push_back(value());
      plugins_given = true;
    } else if (arg == "--locale") {
      options.locale = value();
    } else if (arg == "--config") {
      options.config_dir = value();
    } else if (arg == "--canvas") {
      const std::string v = value();
      if (sscanf(v.c_str(), "%ux%u", &options.width, &options.height) != 2 || !options.width ||
          !options.height) {
        Usage();
        return 2;
      }
    } else if (arg == "--fps") {
      options.fps = static_cast<uint32_t>(std::stoul(value()));
      if (options.fps == 0) return 2;
    } else if (arg == "--alerts") {
      const std::string v = value();
      if (v != "script" && v != "desktop") {
        Usage();
        return 2;
      }
      options.desktop_alerts = v == "desktop";
    } else if (arg == "--log-level") {
      const std::string v = value();
      options.log_level = v == "error"     ? 100
                          : v == "warning" ? 200
                          : v == "info"    ? 300
                          : v == "debug"   ? 400
                                           : -1;
      if (options.log_level < 0) {
        Usage();
        return 2;
      }
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      Usage();
      return 2;
    } else {
      script = arg;
    }
  }
  if (!plugins_given) {
    const std::string dir = DefaultPluginDir();
    if (!dir.empty()) options.plugin_dirs.push_back(dir);
  }

  std::ifstream file;
  if (script != "-") {
    file.open(script);
    if (!file) {
      std::cerr << "pelko-studio: cannot read " << script << "\n";
      return 2;
    }
  }

  pelko::studio::Studio studio(options);
  if (!studio.Start()) {
    studio.Stop();
    return 2;
  }
  // The reader hands lines to the UI thread, which keeps running UI tasks
  // while the script is quiet.
  std::istream& in = script == "-" ? std::cin : file;
  std::thread reader([&studio, &in] {
    std::string line;
    while (std::getline(in, line)) studio.loop().PostLine(line);
    studio.loop().PostEnd();
  });
  reader.detach();
  studio.Run();
  studio.Stop();
  pelko::studio::Studio::Print(studio.errors() ? "bye errors=" + std::to_string(studio.errors()) : "bye");
  // The reader may still block on standard input; leave without waiting for it.
  fflush(stdout);
  _exit(studio.errors() ? 1 : 0);
}
