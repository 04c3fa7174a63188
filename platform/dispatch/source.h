#pragma once
// Dispatch sources: timers and data-or sources, shaped after libdispatch.
//
// Common rules:
// - A source is created inactive; nothing runs before Resume().
// - Its handler runs on the target queue and never overlaps itself, even on
//   the concurrent global queue.
// - Cancel() stops the source for good. Unlike libdispatch it waits: when the
//   handler is running on another thread, Cancel returns only after it has
//   finished. Called from the handler itself it cannot wait and returns at once.
//   Either way no handler run starts after Cancel returns, and the handler
//   (with everything it captured) is released, which breaks cycles such as a
//   handler that holds its own timer.
// - Dropping the last reference cancels the source (and so may wait as above).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/queue.h"

namespace platform {

namespace dispatch_internal {
class SourceCore;
struct TimerState;
}  // namespace dispatch_internal

// DISPATCH_SOURCE_TYPE_DATA_OR: MergeData ORs bits into a pending word; the
// handler gets the OR of every merge since its last run, so many merges
// before it runs make one run.
class DataOrSource {
 public:
  static std::shared_ptr<DataOrSource> Create(QueueRef target, std::function<void(uint64_t data)> handler);
  explicit DataOrSource(std::shared_ptr<dispatch_internal::SourceCore> core);  // use Create
  ~DataOrSource();
  DataOrSource(const DataOrSource&) = delete;
  DataOrSource& operator=(const DataOrSource&) = delete;

  void Resume();
  // Cheap from any thread: an atomic OR, plus a queue hand-off only when the
  // pending word was empty. Merging 0 does nothing.
  void MergeData(uint64_t bits);
  void Cancel();
  bool IsCancelled() const;

 private:
  std::shared_ptr<dispatch_internal::SourceCore> core_;
};
using DataOrSourceRef = std::shared_ptr<DataOrSource>;

// DISPATCH_SOURCE_TYPE_TIMER.
class Timer {
 public:
  static constexpr std::chrono::nanoseconds kNoRepeat{0};

  static std::shared_ptr<Timer> Create(QueueRef target, std::function<void()> handler);
  explicit Timer(std::shared_ptr<dispatch_internal::TimerState> state);  // use Create
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // dispatch_source_set_timer: first fire `start` from now, then every
  // `interval` (kNoRepeat: once). Leeway is how late a fire may come; fires are
  // not batched, they come as soon after the deadline as the scheduler allows.
  // Calling it again re-arms the timer. A repeating timer whose handler is
  // still running or queued when the next deadline passes runs once for both
  // (missed intervals are not made up).
  void Schedule(std::chrono::nanoseconds start, std::chrono::nanoseconds interval,
                std::chrono::nanoseconds leeway);
  void Resume();
  void Cancel();
  bool IsCancelled() const;

 private:
  std::shared_ptr<dispatch_internal::TimerState> state_;
};
using TimerRef = std::shared_ptr<Timer>;

// Create + Schedule + Resume in one call.
TimerRef StartTimer(QueueRef target, std::chrono::nanoseconds start, std::chrono::nanoseconds interval,
                    std::chrono::nanoseconds leeway, std::function<void()> handler);

}  // namespace platform
