/*
 * Writes diagnostic lines to standard error under one mutex, and formats text for them: quoted,
 * escaped strings and the messages of errno values.
 */
#include "bridge/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

namespace meetrelay {

namespace {
std::mutex logMu;
}

void logLine(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::lock_guard<std::mutex> lock(logMu);
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A write cut short by a signal is retried, and a partial write continues from the byte where
    // it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string quotedText(std::string_view text) {
  // Bytes that are not valid UTF-8 become replacement characters instead of making the dump throw.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string errnoText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace meetrelay
