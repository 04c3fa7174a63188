#pragma once
// Shared by the dispatch sources: which queues the current thread runs, and
// the one timer thread that turns deadlines into queued work.
#include <chrono>
#include <cstdint>
#include <functional>

namespace platform::dispatch_internal {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC in libstdc++

// Marks the current thread as running `owner` (a queue or operation queue)
// for as long as the marker lives.
class CurrentMarker {
 public:
  explicit CurrentMarker(const void* owner);
  ~CurrentMarker();
  CurrentMarker(const CurrentMarker&) = delete;
  CurrentMarker& operator=(const CurrentMarker&) = delete;
};
bool IsRunning(const void* owner);

// Calls each callback on the timer thread at its deadline; callbacks must only
// hand work on (Async) and return. Process-wide, never destroyed.
class TimerThread {
 public:
  static TimerThread& Get();
  uint64_t Add(Clock::time_point deadline, std::function<void()> callback);
  void Remove(uint64_t id);  // no effect once the callback has been taken

 private:
  TimerThread();
  void Run();
  struct State;
  State* state_;
};

}  // namespace platform::dispatch_internal
