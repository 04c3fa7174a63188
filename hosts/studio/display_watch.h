// Studio draws on an X display that may go away under it (its X server
// ends). Then Studio says so and stops in order instead of crashing.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace pelko::studio {

// Watches the display's connection (its socket `fd`) on a thread of its own
// and calls `lost` there once, when the server hangs up.
class DisplayWatch {
 public:
  DisplayWatch(int fd, std::function<void()> lost);
  ~DisplayWatch();  // stops watching; returns after `lost` has returned
  DisplayWatch(const DisplayWatch&) = delete;
  DisplayWatch& operator=(const DisplayWatch&) = delete;

  bool Lost() const { return lost_.load(); }

 private:
  void Watch(int fd);

  std::function<void()> on_lost_;
  std::atomic<bool> lost_{false};
  int wake_ = -1;  // eventfd that ends the watch
  std::thread thread_;
};

}  // namespace pelko::studio
