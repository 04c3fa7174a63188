#include "bridge/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "bridge/log.h"

namespace meetrelay {

namespace {

// One thread per connection, as many as there are open connections up to a
// bound. Threads get a large stack: the library parses some headers (Range)
// with std::regex, whose recursion depth grows with the header's length.
class connectionTasks : public httplib::TaskQueue {
 public:
  static constexpr size_t kMaxThreads = 256;
  static constexpr size_t kStackBytes = 64u << 20;

  ~connectionTasks() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < kMaxThreads) {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, kStackBytes);
      pthread_t thread;
      if (pthread_create(&thread, &attr, &connectionTasks::run, this) == 0) threads_.push_back(thread);
      pthread_attr_destroy(&attr);
    }
    wake_.notify_one();
  }

  void shutdown() override {
    std::vector<pthread_t> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (pthread_t t : threads) pthread_join(t, nullptr);
  }

 private:
  static void* run(void* self) {
    static_cast<connectionTasks*>(self)->work();
    return nullptr;
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, nothing left
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<pthread_t> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

int openListener(int& port, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "socket: " + errnoText(errno);
    return -1;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // inherited by accepted connections
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = "bind 127.0.0.1:0: " + errnoText(errno);
  } else if (::listen(fd, SOMAXCONN) != 0) {
    error = "listen: " + errnoText(errno);
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error = "getsockname: " + errnoText(errno);
  } else {
    port = ntohs(addr.sin_port);
    return fd;
  }
  ::close(fd);
  return -1;
}

whepServer::whepServer() {
  set_read_timeout(2, 0);
  set_keep_alive_timeout(30);
  set_keep_alive_max_count(static_cast<size_t>(-1));
  // No write limit is wanted; the library needs one, so it is long.
  set_write_timeout(3600, 0);
  new_task_queue = [] { return new connectionTasks(); };
}

bool whepServer::serve(int listener) {
  svr_sock_ = listener;
  return listen_after_bind();
}

}  // namespace meetrelay
