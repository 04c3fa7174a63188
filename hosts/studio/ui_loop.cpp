/*
 * One mutex and one condition variable guard the task queue, the queue of script lines and the
 * end/closed/aborted flags. Other threads post tasks and lines; the UI thread takes queued tasks
 * one at a time through RunOne inside RunUntil, NextLine and RunPending. A waiting poster sleeps
 * on the same condition variable until RunOne or Close sets a done flag kept on the poster's
 * stack. Notify increments a counter so that RunUntil notices a wakeup that happens while its
 * condition is being evaluated.
 */
#include "hosts/studio/ui_loop.h"

namespace pelko::studio {

bool UiLoop::Post(std::function<void()> task, bool wait) {
  // On the UI thread the task has to run inline: a queued task would wait for the loop that is
  // itself waiting, and would never run.
  if (wait && OnUiThread()) {
    task();
    return true;
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return false;
  // done stays valid because this poster does not return until it is set.
  bool done = false;
  tasks_.push_back(Task{std::move(task), wait ? &done : nullptr});
  cv_.notify_all();
  if (!wait) return true;
  cv_.wait(lock, [&] { return done; });
  return true;
}

void UiLoop::PostLine(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(std::move(line));
  cv_.notify_all();
}

void UiLoop::PostEnd() {
  std::lock_guard<std::mutex> lock(mu_);
  end_ = true;
  cv_.notify_all();
}

void UiLoop::Notify() {
  std::lock_guard<std::mutex> lock(mu_);
  ++wakeups_;
  cv_.notify_all();
}

bool UiLoop::RunOne(std::unique_lock<std::mutex>& lock) {
  if (tasks_.empty()) return false;
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  // The lock is released while the task runs, so the task and other threads can post without
  // deadlocking.
  lock.unlock();
  task.fn();
  lock.lock();
  if (task.done) {
    *task.done = true;
    cv_.notify_all();
  }
  return true;
}

bool UiLoop::RunUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (RunOne(lock)) {
    }
    if (aborted_) return false;
    // Without this snapshot, a Notify sent while done() runs unlocked would be missed, and the
    // loop would sleep until the deadline.
    const uint64_t seen = wakeups_;
    lock.unlock();
    const bool finished = done();
    lock.lock();
    if (finished) {
      // Tasks queued before the condition came true run before we return.
      while (RunOne(lock)) {
      }
      return true;
    }
    if (!tasks_.empty() || wakeups_ != seen || aborted_) continue;
    // On a real timeout with nothing new, done() is checked once more. If it holds, pending tasks
    // run first, keeping the rule that earlier tasks have run.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && tasks_.empty() && wakeups_ == seen) {
      lock.unlock();
      const bool finished = done();
      if (finished) RunPending();
      return finished;
    }
  }
}

std::optional<std::string> UiLoop::NextLine() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (RunOne(lock)) {
    }
    if (!lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      return line;
    }
    if (end_ || aborted_) return std::nullopt;
    cv_.wait(lock);
  }
}

void UiLoop::Abort() {
  std::lock_guard<std::mutex> lock(mu_);
  aborted_ = true;
  // Clearing the lines makes NextLine return nullopt even before PostEnd arrives.
  lines_.clear();
  cv_.notify_all();
}

void UiLoop::RunPending() {
  std::unique_lock<std::mutex> lock(mu_);
  while (RunOne(lock)) {
  }
}

size_t UiLoop::PendingTasks() {
  std::lock_guard<std::mutex> lock(mu_);
  return tasks_.size();
}

void UiLoop::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  for (Task& t : tasks_) {
    // Tasks that were waited for are marked done without running, which releases their posters.
    if (t.done) *t.done = true;
  }
  tasks_.clear();
  cv_.notify_all();
}

}  // namespace pelko::studio
