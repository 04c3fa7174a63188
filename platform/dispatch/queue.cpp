#include "platform/dispatch/queue.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/internal.h"

namespace platform {
namespace dispatch_internal {
namespace {
thread_local std::vector<const void*> t_running;
}  // namespace

CurrentMarker::CurrentMarker(const void* owner) {
  t_running.push_back(owner);
}
CurrentMarker::~CurrentMarker() {
  t_running.pop_back();
}

bool IsRunning(const void* owner) {
  return std::find(t_running.begin(), t_running.end(), owner) != t_running.end();
}

}  // namespace dispatch_internal

namespace {

using dispatch_internal::CurrentMarker;

// A Sync caller's place in a serial queue: the worker grants it the queue and
// waits, parked, until the caller has run its block.
struct SyncTicket {
  std::mutex m;
  std::condition_variable cv;
  bool granted = false;
  bool done = false;
};

struct Item {
  std::function<void()> work;
  std::shared_ptr<SyncTicket> ticket;  // shared: the caller may return before the worker wakes
};

void RunGuarded(const std::string& label, std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dispatch: work on %s threw: %s\n", label.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "dispatch: work on %s threw\n", label.c_str());
  }
}

}  // namespace

struct Queue::Impl {
  std::string label;
  bool concurrent = false;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Item> items;
  bool closing = false;
  std::vector<std::thread> threads;

  static void Work(const std::shared_ptr<Impl>& self) {
    std::string name = self->label.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock lock(self->m);
    for (;;) {
      self->cv.wait(lock, [&] { return !self->items.empty() || self->closing; });
      if (self->items.empty()) return;  // closing and drained
      Item item = std::move(self->items.front());
      self->items.pop_front();
      lock.unlock();
      if (item.ticket) {
        std::unique_lock tl(item.ticket->m);
        item.ticket->granted = true;
        item.ticket->cv.notify_all();
        item.ticket->cv.wait(tl, [&] { return item.ticket->done; });
      } else {
        CurrentMarker mark(self.get());
        RunGuarded(self->label, item.work);
      }
      item = Item{};  // release captures before taking the lock again
      lock.lock();
    }
  }
};

Queue::Queue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Queue::~Queue() {
  {
    std::lock_guard lock(impl_->m);
    impl_->closing = true;
  }
  impl_->cv.notify_all();
  for (auto& t : impl_->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the last reference went inside our own work
    } else {
      t.join();
    }
  }
}

const std::string& Queue::Label() const {
  return impl_->label;
}
bool Queue::IsConcurrent() const {
  return impl_->concurrent;
}

void Queue::Async(std::function<void()> work) {
  // Notify under the lock and touch nothing after it: the work may hold the
  // last reference to this queue and run (and drop it) as soon as we unlock.
  Impl* impl = impl_.get();
  std::lock_guard lock(impl->m);
  impl->items.push_back(Item{std::move(work), nullptr});
  impl->cv.notify_one();
}

void Queue::SyncRun(const std::function<void()>& work) {
  // Reentrant or concurrent: nothing to wait for, run here (a concurrent queue
  // runs Sync work on the caller's thread in libdispatch too).
  if (impl_->concurrent || IsCurrent()) {
    CurrentMarker mark(impl_.get());
    work();
    return;
  }
  auto ticket = std::make_shared<SyncTicket>();
  {
    std::lock_guard lock(impl_->m);
    impl_->items.push_back(Item{nullptr, ticket});
  }
  impl_->cv.notify_one();
  std::unique_lock tl(ticket->m);
  ticket->cv.wait(tl, [&] { return ticket->granted; });
  tl.unlock();
  struct Release {
    SyncTicket& t;
    ~Release() {
      std::lock_guard l(t.m);
      t.done = true;
      t.cv.notify_all();
    }
  } release{*ticket};
  CurrentMarker mark(impl_.get());
  work();
}

void Queue::After(std::chrono::nanoseconds delay, std::function<void()> work) {
  auto deadline = dispatch_internal::Clock::now() + delay;
  // The queue reference travels with the work, so if it is the last one it
  // goes on the queue's own thread rather than blocking the timer thread.
  dispatch_internal::TimerThread::Get().Add(
      deadline, [self = shared_from_this(), work = std::move(work)]() mutable {
        Queue* queue = self.get();
        queue->Async([self = std::move(self), work = std::move(work)] { work(); });
      });
}

bool Queue::IsCurrent() const {
  return dispatch_internal::IsRunning(impl_.get());
}

namespace {
QueueRef MakeQueue(std::string label, bool concurrent, unsigned threads) {
  auto impl = std::make_shared<Queue::Impl>();
  impl->label = std::move(label);
  impl->concurrent = concurrent;
  for (unsigned i = 0; i < threads; ++i) impl->threads.emplace_back(&Queue::Impl::Work, impl);
  return std::make_shared<Queue>(std::move(impl));
}
}  // namespace

QueueRef CreateSerialQueue(std::string label, QoS /*qos ignored*/) {
  return MakeQueue(std::move(label), false, 1);
}

QueueRef GlobalQueue(QoS /*qos ignored*/) {
  // Leaked on purpose: its threads may still be running work at exit.
  static QueueRef* global = [] {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 4u, 16u);
    return new QueueRef(MakeQueue("global", true, n));
  }();
  return *global;
}

}  // namespace platform
