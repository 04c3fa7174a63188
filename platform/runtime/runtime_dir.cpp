/*
 * Finds and creates the per-user runtime folder and its subfolders, and refuses any folder that is
 * not a private directory of the effective user. RuntimeDir picks the base from XDG_RUNTIME_DIR or
 * from a uid-named folder in /tmp. RuntimeSubdir then creates each path component below that base
 * in turn. Every folder passes through MakePrivateDir, which creates it with mode 0700 and then
 * always checks it with IsPrivateDir. Failures return false or nullopt and put a reason into the
 * optional error string.
 */
#include "platform/runtime/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

bool MakePrivateDir(const std::string& path, std::string* error) {
  // An existing folder is accepted here and checked next, so one made earlier by someone else, or
  // with a looser mode, is refused below.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    SetError(error, "mkdir " + path + ": " + std::strerror(errno));
    return false;
  }
  return IsPrivateDir(path, error);
}

}  // namespace

bool IsPrivateDir(const std::string& path, std::string* error) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link standing in place of the folder fails the
  // directory check.
  if (lstat(path.c_str(), &st) != 0) {
    SetError(error, "stat " + path + ": " + std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetError(error, path + " is not a directory");
    return false;
  }
  if (st.st_uid != geteuid()) {
    SetError(error, path + " is owned by another user");
    return false;
  }
  // Any group or other permission bit refuses the folder: 0700 passes, 0755 does not.
  if ((st.st_mode & 077) != 0) {
    SetError(error, path + " is open to other users");
    return false;
  }
  return true;
}

std::optional<std::string> RuntimeDir(std::string* error) {
  std::string base;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) {
    base = std::string(xdg) + "/pelko";
  } else {
    base = "/tmp/pelko-" + std::to_string(geteuid());
  }
  if (!MakePrivateDir(base, error)) return std::nullopt;
  return base;
}

std::optional<std::string> RuntimeSubdir(const std::string& relative, std::string* error) {
  auto base = RuntimeDir(error);
  if (!base) return std::nullopt;
  std::string path = *base;
  size_t start = 0;
  // Uses <= so the part after the last '/' is handled too; "a//b/" splits into "a", "", "b" and
  // "", and the empty parts are skipped.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    // ".." anywhere refuses the whole path, although folders already made for earlier parts stay.
    if (part == "..") {
      SetError(error, "runtime subfolder may not climb: " + relative);
      return std::nullopt;
    }
    if (!part.empty() && part != ".") {
      // Each level is created and checked before the next, so every folder below the base is
      // private as well.
      path += "/" + part;
      if (!MakePrivateDir(path, error)) return std::nullopt;
    }
    start = end + 1;
  }
  return path;
}

}  // namespace platform
