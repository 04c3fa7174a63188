#include "bridge/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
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

// One connection's bytes, read against the deadlines of the request being
// served. The buffer lives as long as the connection, so bytes read ahead
// belong to the next request and are not lost.
class connectionStream : public httplib::Stream {
 public:
  using clock = std::chrono::steady_clock;

  connectionStream(int sock, const requestLimits& limits) : sock_(sock), limits_(limits) {}

  // A request begins now: its deadlines start.
  void begin() {
    const clock::time_point now = clock::now();
    headerDeadline_ = now + limits_.header;
    requestDeadline_ = now + limits_.request;
    inHeaders_ = true;
    headerBytes_ = 0;
    tail_ = 0;
  }

  // Waits up to the idle limit for the first byte of another request.
  bool awaitRequest() {
    if (off_ < len_) return true;
    pollfd p{sock_, POLLIN, 0};
    const int ms = static_cast<int>(limits_.idle.count());
    int r;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r == 1;
  }

  // True once no more of this connection may be read.
  bool finished() const { return expired_ || closeAfter_; }
  void closeAfter() { closeAfter_ = true; }

  bool is_readable() const override { return off_ < len_ || waitReadable(); }

  bool is_writable() const override {
    pollfd p{sock_, POLLOUT, 0};
    return ::poll(&p, 1, kWriteLimitMs) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (off_ == len_) {
      if (expired_ || !waitReadable()) {
        expired_ = true;
        return -1;
      }
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_, sizeof buffer_, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) return -1;
        expired_ = n < 0;
        return n < 0 ? -1 : 0;
      }
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    if (!inHeaders_) {
      size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buffer_ + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    // Within the header block bytes go out one by one up to its blank line,
    // so the body is read against the request's deadline alone.
    size_t n = 0;
    while (n < size && off_ < len_ && inHeaders_) {
      if (++headerBytes_ > limits_.headerBytes) {
        expired_ = true;
        return n > 0 ? static_cast<ssize_t>(n) : -1;
      }
      char c = buffer_[off_++];
      ptr[n++] = c;
      tail_ = (tail_ << 8) | static_cast<unsigned char>(c);
      if (tail_ == kBlankLine) inHeaders_ = false;
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return 0;
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(::getsockname, ip, port);
  }
  int socket() const override { return sock_; }

 private:
  static constexpr uint32_t kBlankLine = 0x0d0a0d0a;  // "\r\n\r\n"
  // The library needs a write limit; none is wanted, so it is long.
  static constexpr int kWriteLimitMs = 3600 * 1000;

  // Until the deadline that applies now; false when it passed first.
  bool waitReadable() const {
    const clock::time_point deadline =
        inHeaders_ ? std::min(headerDeadline_, requestDeadline_) : requestDeadline_;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return false;
      pollfd p{sock_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (r == 1) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  template <class Name>
  void addressOf(Name name, std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    char text[INET_ADDRSTRLEN] = {};
    if (name(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) {
      ip = text;
      port = ntohs(addr.sin_port);
    }
  }

  const int sock_;
  const requestLimits& limits_;
  char buffer_[4096];
  size_t off_ = 0, len_ = 0;
  clock::time_point headerDeadline_{}, requestDeadline_{};
  bool inHeaders_ = true;
  size_t headerBytes_ = 0;
  uint32_t tail_ = 0;
  bool expired_ = false;
  bool closeAfter_ = false;
};

// How long, and how many bytes, a closing connection still reads and drops.
constexpr std::chrono::milliseconds kLinger{1000};
constexpr size_t kLingerBytes = 16u << 20;

// The connection whose request this thread serves.
thread_local connectionStream* tServing = nullptr;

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

whepServer::whepServer(requestLimits limits) : limits_(limits) {
  // The library writes these into its answers' Keep-Alive header.
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idle).count());
  set_keep_alive_max_count(static_cast<size_t>(-1));
  new_task_queue = [] { return new connectionTasks(); };
  // An answer after which the connection ends says so.
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (tServing == nullptr || !tServing->finished()) return;
    res.headers.erase("Keep-Alive");
    res.headers.erase("Connection");
    res.set_header("Connection", "close");
  });
}

bool whepServer::process_and_close_socket(int sock) {
  connectionStream stream(sock, limits_);
  tServing = &stream;
  bool ok = true;
  for (bool first = true; svr_sock_ != INVALID_SOCKET; first = false) {
    if (!first && !stream.awaitRequest()) break;
    stream.begin();
    bool closed = false;
    ok = process_request(stream, false, closed, nullptr);
    if (!ok || closed || stream.finished()) break;
  }
  tServing = nullptr;
  // The client sees the end at once. What it still sends (the rest of a body
  // too large or too late) is read and dropped for a short while: closing
  // with unread bytes would reset the connection, and the client could lose
  // the answer it was sent.
  ::shutdown(sock, SHUT_WR);
  const auto lingerEnd = std::chrono::steady_clock::now() + kLinger;
  size_t dropped = 0;
  char sink[16384];
  while (dropped < kLingerBytes) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(lingerEnd - std::chrono::steady_clock::now()).count();
    pollfd p{sock, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) break;
    ssize_t n = ::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) break;
    if (n > 0) dropped += static_cast<size_t>(n);
  }
  ::close(sock);
  return ok;
}

void closeAfterAnswer() {
  if (tServing != nullptr) tServing->closeAfter();
}

bool announcesBody(const httplib::Request& req) {
  if (!req.get_header_value("Transfer-Encoding").empty()) return true;
  return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

bool whepServer::serve(int listener) {
  svr_sock_ = listener;
  return listen_after_bind();
}

}  // namespace meetrelay
