/*
 * Replaces the libobs log handler for its lifetime and puts the previous handler and parameter
 * back on destruction. Each line is formatted with its level name and appended under a mutex, so
 * lines logged from any thread are kept. Lines returns a copy, and With filters that copy by
 * substring.
 */
#pragma once
// Collects libobs log lines (blog) while it lives.
#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace transmit_test {

class LogCapture {
 public:
  LogCapture() {
    base_get_log_handler(&previous_, &previous_param_);
    base_set_log_handler(Handler, this);
  }
  ~LogCapture() { base_set_log_handler(previous_, previous_param_); }
  // Not copyable, because the installed handler holds this object's address.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "LEVEL text" lines, LEVEL one of error, warning, info, debug.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mu_);
    return lines_;
  }
  // Lines that contain `part`.
  std::vector<std::string> With(const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.clear();
  }

 private:
  // Lines longer than 4095 characters are cut off. The previous handler is not called, so captured
  // lines go nowhere else while the capture lives.
  static void Handler(int level, const char* format, va_list args, void* param) {
    auto* self = static_cast<LogCapture*>(param);
    char buffer[4096];
    vsnprintf(buffer, sizeof buffer, format, args);
    // Lower libobs levels are more severe, so each level falls into the first name whose bound it
    // does not exceed.
    const char* name = level <= LOG_ERROR     ? "error"
                       : level <= LOG_WARNING ? "warning"
                       : level <= LOG_INFO    ? "info"
                                              : "debug";
    std::lock_guard<std::mutex> hold(self->mu_);
    self->lines_.push_back(std::string(name) + " " + buffer);
  }

  log_handler_t previous_ = nullptr;
  void* previous_param_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace transmit_test
