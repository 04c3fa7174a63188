#pragma once
// Shared pieces of the sender's tests: a private runtime folder and home per
// test, pool buffers, unique ring names, the log file, and a receiver running
// as its own process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/cvpool/cvpool.h"
#include "transport/ipc_sender.h"
#include "transport/log.h"
#include "transport/tests/receiver_fixture.h"

extern char** environ;

namespace sendertest {

using namespace std::chrono_literals;
using Drop = pelko::IpcSender::Drop;

inline uint32_t DropCount(const pelko::IpcSender& sender, Drop drop) {
  return sender.Stats().drops[static_cast<int>(drop)].load();
}

// Runs fn on the sender's queue and waits: everything queued before has run.
template <typename F>
auto OnQueue(pelko::IpcSender& sender, F&& fn) {
  return sender.SendQueue()->Sync(std::forward<F>(fn));
}

inline void DrainQueue(pelko::IpcSender& sender) {
  sender.SendQueue()->Sync([] {});
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<PrivateRuntime>();
    home_ = runtime_->path() + "/home";
    std::filesystem::create_directories(home_ + "/.pelko-monitor");
    setenv("HOME", home_.c_str(), 1);
    pelko::LogRefresh();
    static std::atomic<int> serial{0};
    ringName_ = "/pelko.test." + std::to_string(getpid()) + "." + std::to_string(serial++);
  }
  void TearDown() override {
    pelko::LogFlush();
    std::filesystem::remove(home_ + "/.pelko-monitor/pelko-monitor.config");
    pelko::LogRefresh();
    shm_unlink(ringName_.c_str());
    runtime_.reset();
  }

  void LoggingOn() {
    std::ofstream(home_ + "/.pelko-monitor/pelko-monitor.config", std::ios::trunc)
        << R"({"logging": {"level": "debug"}})";
    pelko::LogRefresh();
  }
  void LoggingOff() {
    std::filesystem::remove(home_ + "/.pelko-monitor/pelko-monitor.config");
    pelko::LogRefresh();
  }
  std::string LogPath() const { return home_ + "/.pelko-monitor/logs/transmit.log"; }
  // The log's messages (after "]: "), every line queued so far written.
  std::vector<std::string> LogMessages() const {
    pelko::LogFlush();
    std::vector<std::string> out;
    std::ifstream in(LogPath());
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find("]: ");
      out.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return out;
  }
  size_t LogCount(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& m : LogMessages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }

  // A sender for "premiere" whose statistics timer stays out of the way
  // (tests run FlushStats themselves).
  std::unique_ptr<pelko::IpcSender> MakeSender(const char* sourceId = "premiere") {
    auto sender = std::make_unique<pelko::IpcSender>();
    sender->SetSourceId(sourceId);
    sender->SetAudioRingName(ringName_);
    sender->SetStatsPeriod(1h);
    return sender;
  }

  std::unique_ptr<PrivateRuntime> runtime_;
  std::string home_;
  std::string ringName_;
};

// A pool buffer of the given size, BGRA.
class BufferSource {
 public:
  BufferSource(int32_t width = 64, int32_t height = 32) {
    platform::CVPixelBufferAttributes attributes;
    attributes.pixelFormatType = platform::kCVPixelFormatType_32BGRA;
    attributes.width = width;
    attributes.height = height;
    platform::CVPixelBufferPoolCreate(&attributes, &pool_);
  }
  ~BufferSource() { platform::CVPixelBufferPoolRelease(pool_); }
  platform::CVPixelBufferRef Take() {
    platform::CVPixelBufferRef buffer = nullptr;
    platform::CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool_, 0, &buffer);
    return buffer;
  }

 private:
  platform::CVPixelBufferPoolRef pool_ = nullptr;
};

// The receiver as a separate process (sender_receiver_peer).
class PeerProcess {
 public:
  explicit PeerProcess(const std::string& service = pelko::kServiceName) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::string program = RECEIVER_PEER;
    char* argv[] = {program.data(), const_cast<char*>(service.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~PeerProcess() {
    Kill();
    if (out_ >= 0) close(out_);
  }
  pid_t pid() const { return pid_; }

  // Waits for a line that starts with `prefix` and takes it. Lines it passes
  // over stay for later waits: the peer's threads print in any order.
  bool WaitLine(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->rfind(prefix, 0) == 0) {
          lines_.erase(it);
          return true;
        }
      }
      if (!ReadLines(end)) return false;
    }
  }

  // Quits the way a crashing Studio does.
  void Kill() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;

  // Reads what the peer printed into lines_; false at the deadline or its end.
  bool ReadLines(std::chrono::steady_clock::time_point end) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[256];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos; buffer_.erase(0, nl + 1)) {
      lines_.push_back(buffer_.substr(0, nl));
    }
    return true;
  }
};

}  // namespace sendertest
