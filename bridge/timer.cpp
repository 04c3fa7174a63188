/*
 * Runs an action once after a delay on a detached thread unless stop() sets the flag first; the
 * thread's own reference keeps the timer alive.
 */
#include "bridge/timer.h"

#include <thread>

namespace meetrelay {

std::shared_ptr<announceTimer> announceTimer::start(std::chrono::milliseconds delay,
                                                    std::function<void()> action) {
  auto t = std::make_shared<announceTimer>();
  std::thread([t, delay, action = std::move(action)] {
    {
      std::unique_lock<std::mutex> lock(t->mu_);
      // True when stop() came before the delay ended.
      if (t->cv_.wait_for(lock, delay, [&] { return t->stopped_; })) return;
      t->stopped_ = true;
    }
    action();
  }).detach();
  return t;
}

void announceTimer::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace meetrelay
