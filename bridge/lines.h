#pragma once
// Splits the op input into lines of bounded length.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace meetrelay {

class lineReader {
 public:
  // A line with its "\n" holds at most this many bytes.
  static constexpr size_t kMaxLine = 65536;

  enum class status { line, end, failed };

  // `read` behaves like read(2) on the input.
  explicit lineReader(std::function<ssize_t(char*, size_t)> read);
  static lineReader onFd(int fd);

  // The next line without its "\n" and without a "\r" before it. `end` at the
  // normal end of input; `failed` on a read error or a line that is too long,
  // with error() telling which.
  status next(std::string& line);
  const std::string& error() const { return error_; }

 private:
  std::function<ssize_t(char*, size_t)> read_;
  // Filled in place by read_, so a small read does not clear the whole buffer.
  std::unique_ptr<char[]> buf_;
  size_t end_ = 0;      // bytes of buf_ filled
  size_t start_ = 0;    // first byte of buf_ not yet handed out
  size_t scanned_ = 0;  // bytes after start_ already known to hold no "\n"
  bool atEnd_ = false;
  std::string error_;
};

}  // namespace meetrelay
