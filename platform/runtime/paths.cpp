/*
 * Maps macOS-style absolute paths and user folders onto this machine, reading the environment
 * again at each call. MapSystemPath puts PELKO_ROOT in front of a path and moves the OpenFX
 * plug-in folder to /usr/OFX/Plugins. HomeFolder and TemporaryFolder fall back to the password
 * entry and to /tmp. MainBundlePath walks up from the executable's resolved path to the nearest
 * *.app folder, and MainBundleResource returns a path inside that folder only when a regular file
 * exists there.
 */
#include "platform/runtime/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform {

namespace {

constexpr std::string_view kOfxFolder = "/Library/OFX/Plugins";

// An unset variable and an empty one both come back as "", so callers cannot tell them apart.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Keeps a lone "/" intact: "///" becomes "/" and "/a//" becomes "/a".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string MapSystemPath(std::string_view mac_path) {
  std::string root = WithoutTrailingSlashes(Env("PELKO_ROOT"));
  // A root of "/" (or "//") becomes empty, so the result never starts with "//".
  if (root == "/") root.clear();
  // Matches the folder itself or anything below it; "/Library/OFX/PluginsX" fails the '/' check
  // and only gets the root prefix.
  if (mac_path == kOfxFolder || (mac_path.substr(0, kOfxFolder.size()) == kOfxFolder &&
                                 mac_path.size() > kOfxFolder.size() && mac_path[kOfxFolder.size()] == '/')) {
    // With root /tmp/r, "/Library/OFX/Plugins/a.ofx.bundle" keeps its tail "/a.ofx.bundle" and
    // gives "/tmp/r/usr/OFX/Plugins/a.ofx.bundle".
    return root + "/usr/OFX/Plugins" + std::string(mac_path.substr(kOfxFolder.size()));
  }
  return root + std::string(mac_path);
}

std::string HomeFolder() {
  std::string home = Env("HOME");
  if (home.empty()) {
    // When HOME is unset or empty, the password database entry for the real uid supplies the
    // folder.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return WithoutTrailingSlashes(home.empty() ? "/" : home);
}

std::string TemporaryFolder() {
  std::string tmp = WithoutTrailingSlashes(Env("TMPDIR"));
  if (tmp.empty()) tmp = "/tmp";
  // A temporary folder of "/" stays "/" rather than becoming "//".
  return tmp == "/" ? tmp : tmp + "/";
}

std::string MainBundlePath() {
  std::error_code ec;
  // On any error reading the link, no bundle is reported.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  // Starts at the executable's folder and stops before the root, so the nearest .app ancestor
  // wins: /opt/X.app/Contents/MacOS/x gives /opt/X.app.
  for (std::filesystem::path p = exe.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (p.extension() == ".app") return p.string();
  }
  return "";
}

std::string MainBundleResource(std::string_view name, std::string_view type) {
  const std::string bundle = MainBundlePath();
  if (bundle.empty() || name.empty()) return "";
  std::string path = bundle + "/Contents/Resources/" + std::string(name);
  if (!type.empty()) path += "." + std::string(type);
  struct stat st;
  // A directory, a missing path or any other non-regular file yields "".
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return path;
}

}  // namespace platform
