#include "bridge/emit.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "bridge/log.h"

namespace meetrelay {

namespace {
std::mutex emitMu;  // guards the event output alone; never taken with bridge.mu held
int eventFd = STDOUT_FILENO;

// 0 when the whole line went out, else the errno of the failed write.
int writeAll(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}
}  // namespace

void setEventOutput(int fd) {
  std::lock_guard<std::mutex> lock(emitMu);
  eventFd = fd;
}

void emit(std::string_view event, const nlohmann::json& fields) {
  // nlohmann::json keeps object members in a std::map: sorted by name.
  nlohmann::json m = nlohmann::json::object();
  m["event"] = std::string(event);
  for (const auto& [key, value] : fields.items()) m[key] = value;
  std::string line = m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  int err;
  {
    std::lock_guard<std::mutex> lock(emitMu);
    err = writeAll(eventFd, line);
  }
  if (err != 0) logLine("event to Studio lost: " + errnoText(err));
}

void closeEvents() {
  emitMu.lock();
}

}  // namespace meetrelay
