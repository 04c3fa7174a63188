/*
 * Splits a byte stream into lines through one fixed buffer of kMaxLine bytes, filled only by the
 * read function given at construction. next() hands out one line per call and reads more only when
 * the unread bytes hold no "\n". It carries start_, end_ and scanned_ between calls, so bytes
 * already searched are not searched again. After the end of input, a last line without "\n" is
 * still returned.
 */
#include "bridge/lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/log.h"

namespace meetrelay {

lineReader::lineReader(std::function<ssize_t(char*, size_t)> read)
    : read_(std::move(read)), buf_(std::make_unique_for_overwrite<char[]>(kMaxLine)) {}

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
    const char* begin = buf_.get() + start_;
    size_t have = end_ - start_;
    // Only the bytes past scanned_ are searched; those before it were searched by an earlier pass
    // that then had to read more.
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
      start_ = end_;
      scanned_ = 0;
      return status::line;
    }
    // A full buffer with no "\n" means the line plus its "\n" needs more than kMaxLine bytes.
    if (have >= kMaxLine) {
      error_ = "line longer than " + std::to_string(kMaxLine) + " bytes";
      return status::failed;
    }
    if (start_ > 0) {  // keep the partial line at the front
      std::memmove(buf_.get(), begin, have);
      end_ = have;
      start_ = 0;
    }
    ssize_t n = read_(buf_.get() + end_, kMaxLine - end_);
    int err = errno;
    if (n > 0) end_ += static_cast<size_t>(n);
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
