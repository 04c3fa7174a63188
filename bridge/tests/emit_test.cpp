/*
 * Points emit at a pipe with setEventOutput and reads back what it wrote, checking the line
 * format, whole lines under concurrent writers, and the stderr message when the write fails. Each
 * fixture run restores standard output as the event target, then closes or joins what is still
 * open.
 */
#include "bridge/emit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace meetrelay {
namespace {

// Events written into a pipe, read back whole.
class emitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    setEventOutput(fds_[1]);
  }
  void TearDown() override {
    setEventOutput(STDOUT_FILENO);
    if (reader_.joinable()) reader_.join();
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // Reads until every write end is closed; without a concurrent reader, writers stall once the
  // pipe buffer fills.
  void startReading() {
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) all_.append(buf, static_cast<size_t>(n));
    });
  }
  // Everything written so far, once the writing side is closed.
  std::string drain() {
    // Output is switched back before the write end closes, so emit never targets the closed
    // descriptor; closing it gives the reader end-of-file.
    if (!reader_.joinable()) startReading();
    setEventOutput(STDOUT_FILENO);
    close(fds_[1]);
    fds_[1] = -1;
    reader_.join();
    return all_;
  }
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string all_;
};

// Members come out in sorted key order, so "code" precedes "event"; an empty array stays [], and
// the quote and newline are escaped so the event remains one line.
TEST_F(emitTest, MembersSortedArraysNeverNull) {
  emit("listening", {{"whep", "http://127.0.0.1:1/whep/X"}});
  emit("joined");
  emit("access", {{"sources", nlohmann::json::array()}, {"room", "R"}});
  emit("refused", {{"host", ""}, {"failure", true}, {"error", "e\"\n"}, {"code", "c"}});
  EXPECT_EQ(drain(),
            "{\"event\":\"listening\",\"whep\":\"http://127.0.0.1:1/whep/X\"}\n"
            "{\"event\":\"joined\"}\n"
            "{\"event\":\"access\",\"room\":\"R\",\"sources\":[]}\n"
            "{\"code\":\"c\",\"error\":\"e\\\"\\n\",\"event\":\"refused\",\"failure\":true,\"host\":\"\"}\n");
}

TEST_F(emitTest, ConcurrentEventsStayWholeLines) {
  constexpr int kThreads = 4, kEach = 50;
  // 4 threads times 50 events of over 5000 bytes, about one megabyte, far more than a pipe holds,
  // so the reader must run while writing.
  startReading();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread uses its own letter, so a line mixing two writers would fail to parse or fail
    // the letter check.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        emit("access", {{"room", std::string(5000, static_cast<char>('a' + t))}});
    });
  }
  for (auto& t : threads) t.join();
  std::string all = drain();
  size_t lines = 0, start = 0, nl;
  while ((nl = all.find('\n', start)) != std::string::npos) {
    auto event = nlohmann::json::parse(all.substr(start, nl - start));
    std::string room = event["room"];
    EXPECT_EQ(room, std::string(5000, room[0]));
    start = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEach));
}

TEST_F(emitTest, AFailedWriteLosesTheEventAndSaysSo) {
  // Ignoring SIGPIPE turns the write to the reader-less pipe into an EPIPE error instead of
  // killing the process.
  signal(SIGPIPE, SIG_IGN);
  close(fds_[0]);
  fds_[0] = -1;
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  int saved = dup(STDERR_FILENO);
  dup2(err[1], STDERR_FILENO);
  emit("joined");
  // Once stderr is restored and err[1] closed, no write end remains, so the read below returns
  // what was written instead of blocking.
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(err[1]);
  char buf[256] = {};
  ssize_t n = read(err[0], buf, sizeof buf - 1);
  close(err[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "event to Studio lost: Broken pipe\n");
}

}  // namespace
}  // namespace meetrelay
