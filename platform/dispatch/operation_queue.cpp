/*
 * Runs operations one at a time and in order on an underlying queue. AddOperation appends under
 * the mutex and, when nothing is in flight, posts a single RunOne; each RunOne runs the front
 * operation and then posts the next, so this queue has at most one item on the underlying queue at
 * any time. in_flight turns false only when the deque is empty, which wakes
 * WaitUntilAllOperationsAreFinished. Posted items hold a shared reference to the Impl, so it
 * outlives the OperationQueue until the added operations have run.
 */
#include "platform/dispatch/operation_queue.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>

#include "platform/dispatch/internal.h"

namespace platform {

struct OperationQueue::Impl : std::enable_shared_from_this<OperationQueue::Impl> {
  QueueRef underlying;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> operations;
  bool in_flight = false;  // one operation queued on or running on `underlying`

  // Under m: hands the next operation to the underlying queue.
  void PostLocked() {
    in_flight = true;
    // Capturing the shared Impl keeps it alive if the OperationQueue is destroyed first.
    underlying->Async([self = shared_from_this()] { self->RunOne(); });
  }

  void RunOne() {
    std::function<void()> operation;
    {
      std::lock_guard lock(m);
      operation = std::move(operations.front());
      operations.pop_front();
    }
    {
      dispatch_internal::CurrentMarker mark(this);
      try {
        operation();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "dispatch: operation threw: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "dispatch: operation threw\n");
      }
    }
    // Destroys the operation's captures before taking the mutex; a destructor that added an
    // operation would otherwise deadlock on m.
    operation = nullptr;
    std::lock_guard lock(m);
    if (operations.empty()) {
      in_flight = false;
      cv.notify_all();
    } else {
      PostLocked();
    }
  }
};

OperationQueue::OperationQueue(QueueRef underlying, std::string label) : impl_(std::make_shared<Impl>()) {
  impl_->underlying = underlying ? std::move(underlying) : CreateSerialQueue(std::move(label));
}

OperationQueue::~OperationQueue() = default;

void OperationQueue::AddOperation(std::function<void()> operation) {
  std::lock_guard lock(impl_->m);
  impl_->operations.push_back(std::move(operation));
  if (!impl_->in_flight) impl_->PostLocked();
}

void OperationQueue::WaitUntilAllOperationsAreFinished() {
  if (IsCurrent() || (!impl_->underlying->IsConcurrent() && impl_->underlying->IsCurrent())) return;
  std::unique_lock lock(impl_->m);
  impl_->cv.wait(lock, [&] { return !impl_->in_flight; });
}

bool OperationQueue::IsCurrent() const {
  return dispatch_internal::IsRunning(impl_.get());
}

const QueueRef& OperationQueue::UnderlyingQueue() const {
  return impl_->underlying;
}

}  // namespace platform
