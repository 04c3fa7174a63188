// Notifications between real processes: the test posts or observes, and
// notify_helper processes play the other applications.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/notify/notify.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A name of its own, distinct from the one notify_test.cpp uses, so these processes' folders never
// mix with the in-process tests.
constexpr char kName[] = "io.pelko.monitor.ServerAnnounceRequest";

// A helper process with its stdin and stdout on pipes.
class Helper {
 public:
  // Stdin and stdout go through O_CLOEXEC pipes; dup2 onto fds 0 and 1 in the child gives it only
  // those two ends. The parent closes the child's ends, so reads see EOF once the helper exits. If
  // a pipe or the spawn fails, pid_ stays at or is set to -1 and ok() reports false.
  explicit Helper(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    std::string path = NOTIFY_HELPER_PATH;
    argv.push_back(path.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Input is closed before waiting because an observe helper exits only at EOF on stdin, so
  // waitpid would otherwise block forever.
  ~Helper() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) Wait();
    if (from_ >= 0) close(from_);
  }

  // The next line of output, or nullopt at EOF or after the timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Bytes after the first newline stay in buffer_ for the next call. A poll timeout or
    // interruption loops back and recomputes the time left, so the total wait never exceeds
    // timeout.
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(from_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Send(const std::string& line) {
    ASSERT_EQ(write(to_, (line + "\n").data(), line.size() + 1), ssize_t(line.size() + 1));
  }
  void CloseInput() {
    close(to_);
    to_ = -1;
  }
  // SIGKILL gives the helper no chance to remove its observer, so its socket file stays in the
  // folder.
  void Kill() {
    kill(pid_, SIGKILL);
    Wait();
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

class NotifyProcessTest : public ::testing::Test {
 protected:
  // mkdtemp gives each test a private runtime root, and setenv passes it to spawned helpers
  // through environ.
  void SetUp() override {
    char tmpl[] = "/tmp/pelko-notify-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);  // inherited by the helpers
  }
  void TearDown() override {
    unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(root_);
  }
  // Counts only socket entries in the per-name folder under <root>/pelko/notify.
  size_t SocketCount() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::path(root_) / "pelko" / "notify" / kName))
      n += e.is_socket();
    return n;
  }
  std::string root_;
};

// A timeout turns into a string value, so the EXPECT_EQ that follows fails with a readable
// mismatch instead of aborting. A line that is not JSON becomes a discarded value, which also
// never compares equal.
json Received(Helper& h) {
  auto line = h.ReadLine();
  if (!line) return json("no notification");
  return json::parse(*line, nullptr, false);
}

TEST_F(NotifyProcessTest, PostReachesObserversInTwoOtherProcessesIntact) {
  Helper a({"observe", kName}), b({"observe", kName});
  ASSERT_TRUE(a.ok() && b.ok());
  // Waiting for "ready" ensures each helper's socket is bound before anyone posts, so the post
  // reaches both.
  ASSERT_EQ(a.ReadLine(), "ready");
  ASSERT_EQ(b.ReadLine(), "ready");
  // Covers non-ASCII text, JSON escapes, a number above 32 bits, a fraction and a nested null, all
  // of which must arrive unchanged.
  json info = {{"service", "io.pelko.monitor.frames"},
               {"text", "Grüße \"quoted\" \\ \n tab\t"},
               {"numbers", {0, -1, 4294967296, 0.25}},
               {"nested", {{"flag", true}, {"none", nullptr}}}};
  Helper poster({"post", kName, info.dump()});
  ASSERT_EQ(poster.Wait(), 0);
  json expected = {{"name", kName}, {"userInfo", info}};
  EXPECT_EQ(Received(a), expected);
  EXPECT_EQ(Received(b), expected);
}

TEST_F(NotifyProcessTest, NextPostRemovesTheSocketOfAKilledObserver) {
  Helper doomed({"observe", kName}), alive({"observe", kName});
  ASSERT_EQ(doomed.ReadLine(), "ready");
  ASSERT_EQ(alive.ReadLine(), "ready");
  doomed.Kill();
  EXPECT_EQ(SocketCount(), 2u);  // SIGKILL left its socket file behind
  // The post from the test process gets a refused send for the dead socket and unlinks it, leaving
  // only alive's.
  ASSERT_TRUE(platform::DistributedNotificationCenter::Default().PostNotification(kName, json{{"n", 1}}));
  EXPECT_EQ(SocketCount(), 1u);
  EXPECT_EQ(Received(alive), (json{{"name", kName}, {"userInfo", {{"n", 1}}}}));
}

// A name nobody posts (a sender killed while Studio runs): the killed
// observer's socket goes when the next observer of that name registers.
TEST_F(NotifyProcessTest, NextObserverRemovesTheSocketOfAKilledObserver) {
  Helper doomed({"observe", kName}), alive({"observe", kName});
  ASSERT_EQ(doomed.ReadLine(), "ready");
  ASSERT_EQ(alive.ReadLine(), "ready");
  doomed.Kill();
  EXPECT_EQ(SocketCount(), 2u);
  // Adding this observer sweeps the folder before binding: doomed's file goes and next's is added,
  // so the count stays two.
  Helper next({"observe", kName});
  ASSERT_EQ(next.ReadLine(), "ready");
  EXPECT_EQ(SocketCount(), 2u);  // alive's and next's
  ASSERT_TRUE(platform::DistributedNotificationCenter::Default().PostNotification(kName, json{{"n", 2}}));
  EXPECT_EQ(Received(alive), (json{{"name", kName}, {"userInfo", {{"n", 2}}}}));
  EXPECT_EQ(Received(next), (json{{"name", kName}, {"userInfo", {{"n", 2}}}}));
}

TEST_F(NotifyProcessTest, RemovingAnObserverStopsDelivery) {
  Helper removed({"observe", kName}), sentinel({"observe", kName});
  ASSERT_EQ(removed.ReadLine(), "ready");
  ASSERT_EQ(sentinel.ReadLine(), "ready");
  removed.Send("remove");
  ASSERT_EQ(removed.ReadLine(), "removed");
  // Removal unlinked the helper's socket, so the next post is never sent to it.
  EXPECT_EQ(SocketCount(), 1u);
  Helper poster({"post", kName, "null"});
  ASSERT_EQ(poster.Wait(), 0);
  // userInfo null shows a "null" argument arrives as null rather than an empty object. Receiving
  // it first also shows the post has been processed before the removed helper is checked.
  EXPECT_EQ(Received(sentinel), (json{{"name", kName}, {"userInfo", nullptr}}));
  removed.CloseInput();
  // Closing stdin makes the helper remove its token again, which is ignored, and exit. EOF with no
  // line proves the post never reached it.
  EXPECT_EQ(removed.ReadLine(), std::nullopt);  // EOF with nothing delivered
}

}  // namespace
