/*
 * Finds the application bundle a process runs from and that bundle's identifier. The executable
 * comes from the /proc/<pid>/exe link, with a verified Mach peer's code path used when that link
 * cannot be read. EnclosingApplicationBundle climbs from the executable to the nearest *.app
 * folder. BundleIdentifierOfBundle then reads Contents/Info.plist through libplist and takes its
 * CFBundleIdentifier string.
 */
#include "platform/workspace/workspace.h"

#include <plist/plist.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "platform/mach/peer.h"

namespace platform {
namespace {

// Property lists are small; a larger file is not one.
constexpr std::streamsize kMaxPlistBytes = 1 << 20;

// Deleter that lets unique_ptr free the parsed tree on every return.
struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};

}  // namespace

std::string EnclosingApplicationBundle(const std::string& path) {
  namespace fs = std::filesystem;
  // has_relative_path turns false at "/" for an absolute path, ending the climb; for
  // "/x/A.app/Contents/B.app/Contents/MacOS/b" the first .app met is B.app.
  for (fs::path dir = fs::path(path).parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    if (dir.extension() == ".app") return dir.string();
  }
  return {};
}

std::string BundleIdentifierOfBundle(const std::string& bundle) {
  std::ifstream in(std::filesystem::path(bundle) / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return {};
  std::string bytes;
  bytes.resize(static_cast<size_t>(kMaxPlistBytes) + 1);
  // Reading one byte past the limit tells an oversized file from one of exactly 1 MiB; gcount 0
  // means an empty file.
  in.read(bytes.data(), kMaxPlistBytes + 1);
  if (in.gcount() > kMaxPlistBytes || in.gcount() == 0) return {};
  bytes.resize(static_cast<size_t>(in.gcount()));

  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  std::unique_ptr<void, PlistFree> hold(root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) return {};
  plist_t id = plist_dict_get_item(root, "CFBundleIdentifier");
  if (!id || plist_get_node_type(id) != PLIST_STRING) return {};
  char* text = nullptr;
  plist_get_string_val(id, &text);
  // plist_get_string_val may leave text null, which gives "".
  std::string out = text ? text : "";
  free(text);
  return out;
}

std::optional<RunningApplication> RunningApplicationWithProcessIdentifier(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  RunningApplication app;
  app.processIdentifier = pid;
  if (!ec) {
    app.bundleURL = EnclosingApplicationBundle(exe.string());
  } else if (auto peer = MachPeerVerifiedByPid(pid)) {
    // A hardened program hides /proc/<pid>/exe; its code is known from when
    // it connected to us.
    app.bundleURL = peer->image()->code;
  } else {
    return std::nullopt;
  }
  // Also covers a peer whose recorded code path is empty.
  if (app.bundleURL.empty()) return std::nullopt;
  app.bundleIdentifier = BundleIdentifierOfBundle(app.bundleURL);
  return app;
}

}  // namespace platform
