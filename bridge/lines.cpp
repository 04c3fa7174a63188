#include "bridge/lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/log.h"

namespace meetrelay {

lineReader::lineReader(std::function<ssize_t(char*, size_t)> read) : read_(std::move(read)) {
  buf_.reserve(kMaxLine);
}

lineReader lineReader::onFd(int fd) {
  return lineReader([fd](char* p, size_t n) { return ::read(fd, p, n); });
}

namespace {
void dropCR(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}
}  // namespace

lineReader::status lineReader::next(std::string& line) {
  for (;;) {
    const char* begin = buf_.data() + start_;
    size_t have = buf_.size() - start_;
    if (const void* nl = std::memchr(begin + scanned_, '\n', have - scanned_)) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - begin);
      line.assign(begin, len);
      dropCR(line);
      start_ += len + 1;
      scanned_ = 0;
      return status::line;
    }
    scanned_ = have;
    if (atEnd_) {
      if (have == 0) return status::end;
      line.assign(begin, have);
      dropCR(line);
      start_ = buf_.size();
      scanned_ = 0;
      return status::line;
    }
    if (have >= kMaxLine) {
      error_ = "line longer than " + std::to_string(kMaxLine) + " bytes";
      return status::failed;
    }
    if (start_ > 0) {  // keep the partial line at the front
      buf_.erase(0, start_);
      start_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(kMaxLine);
    ssize_t n = read_(buf_.data() + old, kMaxLine - old);
    int err = errno;
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n == 0) {
      atEnd_ = true;
    } else if (n < 0) {
      if (err == EINTR) continue;
      error_ = errnoText(err);
      return status::failed;
    }
  }
}

}  // namespace meetrelay
