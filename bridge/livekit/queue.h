#pragma once
// One task that runs the functions it is given, one at a time, in order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace meetrelay::livekit {

class serialQueue {
 public:
  serialQueue() : state_(std::make_shared<state>()) {
    std::thread([s = state_] { s->run(); }).detach();
  }
  // Tasks already posted still run; the task ends after them.
  ~serialQueue() {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->stop = true;
    }
    state_->cv.notify_one();
  }
  serialQueue(const serialQueue&) = delete;
  serialQueue& operator=(const serialQueue&) = delete;

  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->stop) return;
      state_->tasks.push_back(std::move(task));
    }
    state_->cv.notify_one();
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stop = false;
    void run() {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return stop || !tasks.empty(); });
          if (tasks.empty()) return;
          task = std::move(tasks.front());
          tasks.pop_front();
        }
        task();
      }
    }
  };
  std::shared_ptr<state> state_;
};

}  // namespace meetrelay::livekit
