#pragma once
// A one-shot timer whose action runs on a task of its own unless it was
// stopped first.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace meetrelay {

class announceTimer {
 public:
  static std::shared_ptr<announceTimer> start(std::chrono::milliseconds delay, std::function<void()> action);
  // The action does not run after this returns, unless it had already begun.
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace meetrelay
