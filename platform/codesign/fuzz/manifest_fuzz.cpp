// Manifest parser: any input either parses to canonical entries that format
// back to the same bytes, or is refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/codesign/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<platform::ManifestEntry> entries;
  if (platform::ParseManifest(text, &entries)) {
    for (const auto& entry : entries) {
      if (!platform::IsSealablePath(entry.path)) std::abort();
    }
    if (platform::FormatManifest(entries) != text) std::abort();
  }
  return 0;
}
