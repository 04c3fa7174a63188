#pragma once
// A one-way hand-off for tests: Set() once, wait with a generous timeout.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testing_support {

class Event {
 public:
  void Set() {
    std::lock_guard lock(m_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lock(m_);
    return set_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace testing_support
