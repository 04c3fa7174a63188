/*
 * Writes and reads the sealed-resource manifest and decides which relative paths it may hold.
 * FormatManifest sorts the entries and writes each as a lowercase hex digest, a space and the
 * %XX-escaped path. ParseManifest reads the same lines back and refuses any other spelling:
 * uppercase hex in a digest, lowercase or needless escapes, unsealable paths, or paths out of
 * order. Text that parses therefore formats back to the same bytes.
 */
#include "platform/codesign/manifest.h"

#include <algorithm>

namespace platform {
namespace {

constexpr std::string_view kHeader = "pelko-code-resources 1\n";

// Bytes 0x00 to 0x20, '%' and DEL are escaped, so a space becomes %20; every other byte, those
// above 0x7f included, is written as it stands.
bool NeedsEscape(unsigned char c) {
  return c <= 0x20 || c == '%' || c == 0x7f;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendEscaped(std::string& out, std::string_view path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (NeedsEscape(c)) {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Decodes %XX; refuses any spelling FormatManifest would not write.
bool Unescape(std::string_view text, std::string* path) {
  path->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Two characters must follow '%': for "%4" at the end of the text, i + 2 equals the size and
      // the path is refused.
      if (i + 2 >= text.size()) return false;
      int hi = UpperHexValue(text[i + 1]);
      int lo = UpperHexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      unsigned char decoded = static_cast<unsigned char>(hi * 16 + lo);
      // An escaped byte that could have been written plainly, such as %41 for 'A', is a second
      // spelling and is refused; only UpperHexValue digits are read, so '%1f' fails where '%1F'
      // passes.
      if (!NeedsEscape(decoded)) return false;
      *path += static_cast<char>(decoded);
      i += 2;
    } else {
      if (NeedsEscape(c)) return false;
      *path += static_cast<char>(c);
    }
  }
  return true;
}

bool Fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

}  // namespace

std::string HexString(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

bool IsSealablePath(std::string_view path) {
  // The length limit is 4096 bytes. A leading '/' would make the path absolute, and a trailing one
  // would leave an empty last part.
  if (path.empty() || path.size() > 4096 || path.front() == '/' || path.back() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // Splits on '/' and checks each part. After the last part, start becomes size + 1 and the loop
  // ends; 'a//b' fails on its empty middle part.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  // Refuses the signature folder itself and anything beneath it. A sibling such as
  // 'Contents/_CodeSignatureX' passes, because the character after the prefix must be '/'.
  std::string_view own = kCodeSignatureDir;
  if (path == own ||
      (path.size() > own.size() && path.substr(0, own.size()) == own && path[own.size()] == '/')) {
    return false;
  }
  return true;
}

std::string FormatManifest(std::vector<ManifestEntry> entries) {
  // Sorts a copy by the same std::string ordering that ParseManifest uses to demand increasing
  // paths. Duplicates are not removed here.
  std::sort(entries.begin(), entries.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  std::string out(kHeader);
  for (const auto& entry : entries) {
    out += HexString(entry.sha256.data(), entry.sha256.size());
    out += ' ';
    AppendEscaped(out, entry.path);
    out += '\n';
  }
  return out;
}

bool ParseManifest(std::string_view text, std::vector<ManifestEntry>* entries, std::string* error) {
  entries->clear();
  if (text.size() > kManifestMaxBytes) return Fail(error, "manifest is too large");
  if (text.substr(0, kHeader.size()) != kHeader) return Fail(error, "manifest has no valid header");
  size_t pos = kHeader.size();
  size_t line = 2;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos)
      return Fail(error, "manifest is truncated at line " + std::to_string(line));
    std::string_view row = text.substr(pos, end - pos);
    std::string where = "manifest line " + std::to_string(line) + ": ";
    // A row needs 64 digest characters, a space at index 64 and at least one path character from
    // index 65 on.
    if (row.size() < 66 || row[64] != ' ') return Fail(error, where + "malformed");
    ManifestEntry entry;
    for (size_t i = 0; i < 32; ++i) {
      int hi = HexValue(row[2 * i]);
      int lo = HexValue(row[2 * i + 1]);
      if (hi < 0 || lo < 0) return Fail(error, where + "bad digest");
      entry.sha256[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    if (!Unescape(row.substr(65), &entry.path)) return Fail(error, where + "bad path spelling");
    if (!IsSealablePath(entry.path)) return Fail(error, where + "path leaves the bundle or is not allowed");
    // Requiring strictly increasing paths rejects both reordered rows and a repeated path.
    if (!entries->empty() && !(entries->back().path < entry.path)) {
      return Fail(error, where + "paths out of order or repeated");
    }
    entries->push_back(std::move(entry));
    pos = end + 1;
    ++line;
  }
  return true;
}

}  // namespace platform
