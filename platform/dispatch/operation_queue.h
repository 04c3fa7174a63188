#pragma once
// An NSOperationQueue with maxConcurrentOperationCount 1 and an underlying
// dispatch queue: operations run one at a time, in order, each as its own item
// on the underlying queue (so they interleave with the queue's other work and
// are serialised with it when it is serial).
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"

namespace platform {

class OperationQueue {
 public:
  // No underlying queue: a private serial queue named after the label.
  explicit OperationQueue(QueueRef underlying = nullptr, std::string label = "operation-queue");
  ~OperationQueue();  // operations already added still run
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  void AddOperation(std::function<void()> operation);

  // Blocks until every operation added so far has finished. Called from an
  // operation of this queue or from the underlying serial queue it could never
  // succeed (the rest cannot start before the caller returns), so there it
  // waits for nothing and returns at once.
  void WaitUntilAllOperationsAreFinished();

  // True while the calling thread runs one of this queue's operations.
  bool IsCurrent() const;

  const QueueRef& UnderlyingQueue() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
using OperationQueueRef = std::shared_ptr<OperationQueue>;

}  // namespace platform
