#pragma once
// Dispatch queues on std::thread, shaped after libdispatch (none exists on
// Debian 12). A serial queue owns one thread and runs its work in order; the
// global queue is a small fixed pool that runs work concurrently.
//
// Sync runs the work on the caller's thread once the queue has reached it and
// parked, as libdispatch does, so thread-local state and nested Sync calls
// behave the same. Sync on a queue the current thread is already running
// (inside its work, or inside a Sync on it) would deadlock in libdispatch;
// here it is detected and the work runs at once. Use IsCurrent() to refuse
// such calls where the caller's contract forbids them.
//
// Lifetime: a queue lives while someone holds a QueueRef (a pending After
// holds one until it has run). When the last reference goes, the work already
// queued still runs: the destructor waits for it, except when it runs on the
// queue's own thread, where the thread finishes the remaining work and then
// ends by itself.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace platform {

// Accepted so call sites read like their macOS originals; ignored: every queue
// thread runs at the default scheduling priority.
enum class QoS { kDefault, kUserInteractive, kUserInitiated, kUtility, kBackground };

class Queue;
using QueueRef = std::shared_ptr<Queue>;

// dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL).
QueueRef CreateSerialQueue(std::string label, QoS qos = QoS::kDefault);

// dispatch_get_global_queue: one process-wide pool (never destroyed) for every
// quality of service.
QueueRef GlobalQueue(QoS qos = QoS::kDefault);

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  struct Impl;
  explicit Queue(std::shared_ptr<Impl> impl);  // use the factories above
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& Label() const;
  bool IsConcurrent() const;

  // Queues the work and returns at once. An exception escaping the work is
  // caught and reported on stderr (work runs far from whoever queued it).
  void Async(std::function<void()> work);

  // Runs the work after everything queued before it and returns its result;
  // exceptions reach the caller. See the header comment for reentrancy.
  template <class F>
  std::invoke_result_t<F&> Sync(F&& work) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      SyncRun([&] { work(); });
    } else {
      std::optional<R> result;
      SyncRun([&] { result.emplace(work()); });
      return std::move(*result);
    }
  }

  // dispatch_after: queues the work once the delay has passed.
  void After(std::chrono::nanoseconds delay, std::function<void()> work);

  // True while the calling thread runs work of this queue (Async work, a Sync
  // block, or an operation or source handler targeting it).
  bool IsCurrent() const;

 private:
  void SyncRun(const std::function<void()>& work);
  std::shared_ptr<Impl> impl_;
};

inline bool IsCurrentQueue(const QueueRef& queue) {
  return queue && queue->IsCurrent();
}

}  // namespace platform
