#include "platform/mach/run_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/mach/ports.h"

namespace platform {

namespace {
thread_local RunLoop* t_loop = nullptr;  // this thread's loop, once made
}  // namespace

std::shared_ptr<RunLoop> RunLoop::Current() {
  thread_local std::shared_ptr<RunLoop> current = [] {
    auto loop = std::make_shared<RunLoop>();
    t_loop = loop.get();
    return loop;
  }();
  return current;
}

RunLoop::RunLoop() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error("run loop: no epoll or eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
}

RunLoop::~RunLoop() {
  if (direct_) direct_->ShareEventsWith(-1);
  if (t_loop == this) t_loop = nullptr;
  close(wake_fd_);
  close(epoll_fd_);
}

RunLoop::RunResult RunLoop::RunOnce(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    int timeout_ms = -1;
    if (deadline != steady_clock::time_point::max()) {
      auto left = deadline - steady_clock::now();
      if (left <= steady_clock::duration::zero()) {
        timeout_ms = 0;
      } else {
        // Round up so the wait never ends before the deadline.
        timeout_ms = static_cast<int>(std::min<int64_t>(ceil<milliseconds>(left).count(), INT32_MAX));
      }
    }
    std::shared_ptr<MachReceivePort> direct;
    {
      std::lock_guard<std::mutex> hold(lock_);
      ChooseWaitLocked();
      direct = direct_;
    }
    epoll_event ev{};
    int n = epoll_wait(direct ? direct->eventFd() : epoll_fd_, &ev, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (timeout_ms != 0 && steady_clock::now() < deadline) continue;
      return RunResult::kTimedOut;
    }
    if (ev.data.fd == wake_fd_) {
      uint64_t count;
      while (read(wake_fd_, &count, sizeof count) > 0) {
      }
      std::vector<std::function<void()>> work;
      {
        std::lock_guard<std::mutex> hold(lock_);
        work.swap(performs_);
      }
      // A wake-up without work only asks the loop to look at its ports again.
      if (work.empty()) continue;
      for (auto& fn : work) fn();
      return RunResult::kHandledSource;
    }
    std::shared_ptr<MachReceivePort> port = direct;
    if (!port) {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = ports_.find(ev.data.fd);
      if (it != ports_.end()) port = it->second;
    }
    if (port && port->ServiceOnce()) return RunResult::kHandledSource;
    if (direct) {
      if (!direct->isValid()) RemovePort(direct);
      continue;
    }
    if (!port || !port->isValid()) {
      // Gone or emptied by invalidation: stop watching it.
      std::lock_guard<std::mutex> hold(lock_);
      auto it = ports_.find(ev.data.fd);
      if (it == ports_.end() || !it->second->isValid()) {
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, ev.data.fd, nullptr);
        if (it != ports_.end()) ports_.erase(it);
      }
    }
  }
}

void RunLoop::PerformOnThread(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    performs_.push_back(std::move(fn));
  }
  Nudge();
}

void RunLoop::Nudge() {
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

void RunLoop::ChooseWaitLocked() {
  std::shared_ptr<MachReceivePort> want = ports_.size() == 1 ? ports_.begin()->second : nullptr;
  if (want == direct_) return;
  if (direct_) {
    direct_->ShareEventsWith(-1);
    // Still ours: back into the set of sets.
    auto it = ports_.find(direct_->eventFd());
    if (it != ports_.end() && it->second == direct_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = it->first;
      epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, it->first, &ev);
    }
    direct_.reset();
  }
  if (want) {
    // Out of the set of sets, so its messages wake nothing there.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, want->eventFd(), nullptr);
    want->ShareEventsWith(wake_fd_);
    direct_ = std::move(want);
  }
}

void RunLoop::AddPort(std::shared_ptr<MachReceivePort> port) {
  if (!port) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    int fd = port->eventFd();
    if (ports_.count(fd)) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return;
    ports_.emplace(fd, std::move(port));
    if (t_loop == this) return;  // the loop is not waiting: it chooses before it does
  }
  Nudge();  // it may wait in its only port's set, which knows nothing of this one
}

void RunLoop::RemovePort(const std::shared_ptr<MachReceivePort>& port) {
  if (!port) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = ports_.find(port->eventFd());
    if (it == ports_.end() || it->second != port) return;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->first, nullptr);
    ports_.erase(it);
    if (t_loop == this) {
      ChooseWaitLocked();  // not waiting now: the port gives our wake-up back at once
      return;
    }
  }
  Nudge();  // the loop lets go of the port (and its wake-up) before it waits again
}

}  // namespace platform
