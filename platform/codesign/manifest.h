#pragma once
// The sealed-resource manifest of a signed bundle: every file's relative path
// and SHA-256, sorted by path. Text, one file a line:
//   pelko-code-resources 1
//   <64 lowercase hex digits> <path>
// In paths, bytes up to space, '%' and DEL are written %XX. Exactly one
// spelling of each manifest is accepted, so its hash (the cdhash) names it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Sha256 = std::array<uint8_t, 32>;

struct ManifestEntry {
  std::string path;  // relative to the bundle folder, '/'-separated
  Sha256 sha256{};
};

inline constexpr size_t kManifestMaxBytes = 16u << 20;
inline constexpr std::string_view kCodeSignatureDir = "Contents/_CodeSignature";

// A relative path without empty, "." or ".." components, no NUL, not inside
// the bundle's own signature folder.
bool IsSealablePath(std::string_view path);

// Sorts the entries; they must be sealable and unique.
std::string FormatManifest(std::vector<ManifestEntry> entries);

// Parses a manifest; refuses anything but the canonical form (bad header,
// hex, escaping, unsafe path, order or duplicates, oversize).
bool ParseManifest(std::string_view text, std::vector<ManifestEntry>* entries, std::string* error = nullptr);

std::string HexString(const uint8_t* bytes, size_t size);

}  // namespace platform
