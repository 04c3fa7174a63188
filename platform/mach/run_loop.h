#pragma once
// A thread's run loop, after NSRunLoop: epoll over the receive ports added to
// it and an eventfd that wakes it for work performed on its thread. With a
// single port, the loop waits in that port's own set (which then holds the
// eventfd too) instead of a set of sets: one wake-up per message, not two.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform {

class MachReceivePort;

class RunLoop {
 public:
  enum class RunResult { kHandledSource, kTimedOut };

  // The calling thread's run loop, created on first use. Other threads keep
  // the pointer to perform work on it.
  static std::shared_ptr<RunLoop> Current();

  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Waits until one source is handled (one port event, or the queued
  // performs), or until the deadline. Call on the loop's own thread.
  // Deadline::max() waits without end.
  RunResult RunOnce(std::chrono::steady_clock::time_point deadline);

  // Queues fn to run on the loop's thread in its next RunOnce and wakes it.
  // Any thread.
  void PerformOnThread(std::function<void()> fn);

  // Receive ports whose messages this loop delivers. Any thread.
  void AddPort(std::shared_ptr<MachReceivePort> port);
  void RemovePort(const std::shared_ptr<MachReceivePort>& port);

 private:
  int epoll_fd_;
  int wake_fd_;
  std::mutex lock_;
  std::vector<std::function<void()>> performs_;
  std::unordered_map<int, std::shared_ptr<MachReceivePort>> ports_;  // by the port's event fd
  // The port whose set the loop waits in, when it is the only one; set and
  // cleared only by the loop's own thread, while it is not waiting.
  std::shared_ptr<MachReceivePort> direct_;
  // Called on the loop's thread with lock_ held: waits in the only port's set
  // when there is one, in epoll_fd_ otherwise.
  void ChooseWaitLocked();
  void Nudge();
};

}  // namespace platform
