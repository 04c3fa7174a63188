// The UI thread of the headless Studio: the main thread runs OBS UI tasks and
// the script's commands, one at a time, like an application's main run loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pelko::studio {

class UiLoop {
 public:
  using Clock = std::chrono::steady_clock;

  UiLoop() : ui_thread_(std::this_thread::get_id()) {}

  bool OnUiThread() const { return std::this_thread::get_id() == ui_thread_; }

  // Queues a task for the UI thread. With wait, returns once it has run (runs
  // it at once when called on the UI thread). After Close() tasks are dropped
  // and false is returned.
  bool Post(std::function<void()> task, bool wait);

  // A script line (or the end of the script) arrives from the reader thread.
  void PostLine(std::string line);
  void PostEnd();

  // Wakes the loop so that it re-checks what it waits for.
  void Notify();

  // Runs UI tasks until done() holds (true) or the deadline passes (false).
  // Tasks queued before done() came true have run when it returns true.
  bool RunUntil(const std::function<bool()>& done, Clock::time_point deadline);

  // Runs UI tasks until a script line arrives; nullopt at the end of the script.
  std::optional<std::string> NextLine();

  // Runs every task queued so far.
  void RunPending();

  // Stops accepting tasks; waiting posters are released.
  void Close();

  // Studio cannot go on: the script's remaining lines are dropped, NextLine
  // ends and RunUntil gives up (false). Tasks still run.
  void Abort();

  size_t PendingTasks();

 private:
  struct Task {
    std::function<void()> fn;
    bool* done = nullptr;  // set under mu_ when a waited-for task has run or was dropped
  };
  bool RunOne(std::unique_lock<std::mutex>& lock);

  const std::thread::id ui_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::deque<std::string> lines_;
  bool end_ = false;
  bool closed_ = false;
  bool aborted_ = false;
  uint64_t wakeups_ = 0;
};

}  // namespace pelko::studio
