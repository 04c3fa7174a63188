// The plug-in log's configuration reader over arbitrary file contents: it
// either applies what it understands or refuses with LoggerConfigError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelko::LoggerConfig config;
  config.directory = "/nonexistent";
  try {
    pelko::ApplyLoggerConfig(std::string_view(reinterpret_cast<const char*>(data), size), config);
  } catch (const pelko::LoggerConfigError&) {
  }
  return 0;
}
