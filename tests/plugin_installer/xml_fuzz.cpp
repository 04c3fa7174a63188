// The installer's readers of outside XML: an installed bundle's Info.plist
// and an Adobe application's Application.xml (files any local program or a
// downloaded bundle can write). One input is given to both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugins/pelko-transmit/plugin_installer_steps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A version is the text of one element, so never longer than the file.
  if (plist_short_version(text).size() > size) std::abort();
  // The API version names a folder: digits and dots only, "7.0" otherwise.
  const std::string api = application_api_version(text);
  if (api.empty() || api.front() == '.' || api.back() == '.') std::abort();
  for (char c : api) {
    if ((c < '0' || c > '9') && c != '.') std::abort();
  }
  return 0;
}
