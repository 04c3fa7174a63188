/*
 * Finds the identifier and short version of the application bundle enclosing the running
 * executable: it walks up from /proc/self/exe to the nearest directory ending in .app and reads
 * its Contents/Info.plist. PlistString is a text search rather than an XML parse: it finds the
 * first key element with that exact name and takes the string element right after it, unescaping
 * five entities. Every failure gives empty fields rather than an error.
 */
#include "transport/host_bundle.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace pelko {
namespace {

std::string Unescape(std::string text) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
          out.push_back(c);
          i += std::char_traits<char>::length(entity);
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

std::optional<std::string> PlistString(const std::string& plist, const std::string& key) {
  // The first occurrence anywhere in the text matches, even one inside a nested dictionary.
  const std::string tag = "<key>" + key + "</key>";
  size_t at = plist.find(tag);
  if (at == std::string::npos) return std::nullopt;
  at += tag.size();
  while (at < plist.size() &&
         (plist[at] == ' ' || plist[at] == '\t' || plist[at] == '\n' || plist[at] == '\r'))
    ++at;
  static const std::string open = "<string>";
  static const std::string close = "</string>";
  // Any other value, such as an integer or an empty self-closed string element, gives nullopt.
  if (plist.compare(at, open.size(), open) != 0) return std::nullopt;
  at += open.size();
  const size_t end = plist.find(close, at);
  if (end == std::string::npos) return std::nullopt;
  return Unescape(plist.substr(at, end - at));
}

HostBundle MainHostBundle() {
  HostBundle bundle;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return bundle;
  // Example: /opt/Studio.app/Contents/MacOS/studio checks MacOS, Contents and then Studio.app; the
  // loop stops at the root.
  for (std::filesystem::path dir = exe.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    if (dir.extension() != ".app") continue;
    std::ifstream in(dir / "Contents" / "Info.plist", std::ios::binary);
    // The nearest .app decides: when its plist cannot be opened, no directory higher up is tried.
    if (!in) break;
    const std::string plist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bundle.identifier = PlistString(plist, "CFBundleIdentifier").value_or("");
    bundle.shortVersion = PlistString(plist, "CFBundleShortVersionString").value_or("");
    break;
  }
  return bundle;
}

bool ProcessTranslated() {
  return false;
}

}  // namespace pelko
