/*
 * Tests the encoder and decoder directly, then the center within this one process, using a private
 * runtime directory for each test. The center is the process-wide Default, so every test removes
 * the observers it adds: they would otherwise keep receiving in later tests. Inbox lets a test
 * block until a delivery actually happens instead of sleeping.
 */
#include "platform/notify/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/tests/event.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::DecodeNotification;
using platform::DistributedNotificationCenter;
using platform::EncodeNotification;
using platform::Notification;
using testing_support::Event;

constexpr char kName[] = "io.pelko.monitor.ServerAnnounce";

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelko-notify-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(root_);
  }
  fs::path Folder(const std::string& name) const { return fs::path(root_) / "pelko" / "notify" / name; }
  std::vector<fs::path> Sockets(const std::string& name) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(Folder(name))) out.push_back(e.path());
    return out;
  }

  // The same leaked center serves every test, together with its one reader thread.
  DistributedNotificationCenter& center_ = DistributedNotificationCenter::Default();
  std::string root_;
};

// Collects what an observer receives; waits on real deliveries.
struct Inbox {
  std::mutex m;
  std::vector<Notification> notes;
  std::condition_variable cv;
  void Add(const Notification& n) {
    std::lock_guard lock(m);
    notes.push_back(n);
    cv.notify_all();
  }
  // Returns false after 10 seconds, so an assertion fails rather than hanging when a delivery
  // never comes.
  bool WaitFor(size_t count) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return notes.size() >= count; });
  }
  size_t Size() {
    std::lock_guard lock(m);
    return notes.size();
  }
};

TEST(NotifyWire, EncodesAndDecodes) {
  json info = {
      {"service", "io.pelko.monitor.frames"}, {"n", 42}, {"nested", {{"ok", true}, {"x", {1, 2.5}}}}};
  auto text = EncodeNotification(kName, info);
  ASSERT_TRUE(text);
  auto note = DecodeNotification(text->data(), text->size(), kName);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->name, kName);
  EXPECT_EQ(note->user_info, info);

  auto none = EncodeNotification(kName, nullptr);
  ASSERT_TRUE(none);
  note = DecodeNotification(none->data(), none->size(), kName);
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->user_info.is_null());

  std::string error;
  // Rejected in turn: an array as user info, a string that is not UTF-8, a value whose encoding
  // exceeds the limit, and a name with a slash.
  EXPECT_FALSE(EncodeNotification(kName, json::array({1}), &error));
  EXPECT_FALSE(EncodeNotification(kName, json{{"s", "\xff\xfe"}}, &error));  // not UTF-8
  EXPECT_FALSE(EncodeNotification(kName, json{{"s", std::string(platform::kMaxNotificationBytes, 'x')}}));
  EXPECT_FALSE(EncodeNotification("a/b", nullptr));
}

TEST(NotifyWire, RejectsBadDatagrams) {
  // 100 nested arrays inside userInfo go well past the depth limit of 64, though the text itself
  // is valid JSON.
  std::string deep = std::string(R"({"name":"io.pelko.monitor.ServerAnnounce","userInfo":{"a":)") +
                     std::string(100, '[') + std::string(100, ']') + "}}";
  std::string padded = R"({"name":"io.pelko.monitor.ServerAnnounce"})";
  // A valid object padded with spaces to one byte over the limit is rejected on size alone.
  padded += std::string(platform::kMaxNotificationBytes + 1 - padded.size(), ' ');
  const std::string cases[] = {
      "",
      "not json",
      R"({"name":"io.pelko.monitor.ServerAnnounce")",  // cut short
      R"(["io.pelko.monitor.ServerAnnounce"])",
      R"({"userInfo":{}})",
      R"({"name":42})",
      R"({"name":"io.pelko.monitor.ServerAnnounceRequest"})",
      R"({"name":"io.pelko.monitor.ServerAnnounce","userInfo":[1]})",
      R"({"name":"io.pelko.monitor.ServerAnnounce","userInfo":"x"})",
      "{\"name\":\"io.pelko.monitor.ServerAnnounce\",\"userInfo\":{\"s\":\"\xff\"}}",
      deep,
      padded,
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeNotification(c.data(), c.size(), kName)) << c.substr(0, 80);
  // Only a few levels deep, far below the limit, so the depth check accepts it.
  std::string shallow = R"({"name":"io.pelko.monitor.ServerAnnounce","userInfo":{"a":[[[]]]}})";
  EXPECT_TRUE(DecodeNotification(shallow.data(), shallow.size(), kName));
}

TEST_F(NotifyTest, NamesCannotLeaveTheirFolder) {
  const std::string bad[] = {
      "", ".", "..", "a/b", "../escape", "/abs", std::string("x\0y", 3), std::string(201, 'n')};
  for (const auto& name : bad) {
    std::string error;
    // Passing nullptr picks the nullptr_t overload, which delivers inline.
    EXPECT_FALSE(center_.AddObserver(
        name, nullptr, [](const Notification&) {}, &error))
        << name;
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(center_.PostNotification(name, nullptr, true, &error)) << name;
  }
  // None of the bad names created a folder anywhere above or beside the notify folder.
  EXPECT_FALSE(fs::exists(fs::path(root_) / "escape"));
  EXPECT_FALSE(fs::exists(fs::path(root_) / "pelko" / "escape"));
  EXPECT_FALSE(fs::exists(fs::path(root_) / "pelko" / "notify" / "a"));
}

TEST_F(NotifyTest, DeliversOnTheObserversQueues) {
  auto send = platform::CreateSerialQueue("io.pelko.transmit.send");
  // The operation queue runs on send, so its handler should find both current.
  auto notice = std::make_shared<platform::OperationQueue>(send);
  auto other = platform::CreateSerialQueue("other");
  Inbox on_ops, on_queue;
  std::atomic<bool> ops_on_send{false}, queue_on_other{false};
  auto a = center_.AddObserver(kName, notice, [&](const Notification& n) {
    ops_on_send = send->IsCurrent() && notice->IsCurrent();
    on_ops.Add(n);
  });
  auto b = center_.AddObserver(kName, other, [&](const Notification& n) {
    queue_on_other = other->IsCurrent();
    on_queue.Add(n);
  });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Sockets(kName).size(), 2u);

  json info = {{"service", "io.pelko.monitor.frames"}};
  ASSERT_TRUE(center_.PostNotification(kName, info));
  ASSERT_TRUE(on_ops.WaitFor(1));
  ASSERT_TRUE(on_queue.WaitFor(1));
  EXPECT_TRUE(ops_on_send.load());
  EXPECT_TRUE(queue_on_other.load());
  EXPECT_EQ(on_ops.notes[0].user_info, info);
  EXPECT_EQ(on_queue.notes[0].name, kName);

  center_.RemoveObserver(a);
  center_.RemoveObserver(b);
  EXPECT_TRUE(Sockets(kName).empty());
  // Removing an already removed token, or the empty token, returns without effect.
  center_.RemoveObserver(a);  // twice: ignored
  center_.RemoveObserver({});
}

TEST_F(NotifyTest, IgnoresMalformedDatagrams) {
  Inbox inbox;
  auto token = center_.AddObserver(kName, nullptr, [&](const Notification& n) { inbox.Add(n); });
  ASSERT_TRUE(token);
  auto sockets = Sockets(kName);
  ASSERT_EQ(sockets.size(), 1u);

  // Sends raw bytes straight to the observer's socket, bypassing the encoder.
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sockets[0].c_str(), sizeof(addr.sun_path) - 1);
  auto send_raw = [&](const std::string& bytes) {
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
              ssize_t(bytes.size()));
  };
  send_raw("garbage");
  send_raw(R"({"name":"io.pelko.monitor.ServerAnnounceRequest","userInfo":{}})");
  send_raw(R"([1,2,3])");
  // Bigger than the limit. Read with MSG_TRUNC, it reports its full size and is rejected by the
  // size check.
  send_raw(std::string(platform::kMaxNotificationBytes + 100, '{'));  // oversized
  send_raw(std::string(1, '\0'));
  close(fd);
  // Datagrams on one socket are read in order, so once the good one arrives
  // the bad ones have all been looked at.
  ASSERT_TRUE(center_.PostNotification(kName, json{{"k", "v"}}));
  ASSERT_TRUE(inbox.WaitFor(1));
  // Exactly one note means every raw datagram before the real post was dropped.
  EXPECT_EQ(inbox.Size(), 1u);
  EXPECT_EQ(inbox.notes[0].user_info, (json{{"k", "v"}}));
  center_.RemoveObserver(token);
}

TEST_F(NotifyTest, RemovedObserversGetNothingMore) {
  auto queue = platform::CreateSerialQueue("observer");
  Inbox removed, kept;
  std::atomic<int> removed_runs{0};
  auto gone = center_.AddObserver(kName, queue, [&](const Notification& n) {
    removed_runs.fetch_add(1);
    removed.Add(n);
  });
  // The inline sentinel is delivered on the reader thread; waiting on it shows the reader has
  // handled each post.
  auto sentinel = center_.AddObserver(kName, nullptr, [&](const Notification& n) { kept.Add(n); });
  ASSERT_TRUE(gone && sentinel);

  // Hold the observer's queue so deliveries wait in it, then remove: the ones
  // already queued must not start.
  Event hold;
  queue->Async([&] { hold.Wait(); });
  ASSERT_TRUE(center_.PostNotification(kName, json{{"i", 1}}));
  ASSERT_TRUE(center_.PostNotification(kName, json{{"i", 2}}));
  ASSERT_TRUE(kept.WaitFor(2));
  // Queued deliveries for gone still hold the Observer, but its removed flag makes each of them
  // return without calling the handler.
  center_.RemoveObserver(gone);
  EXPECT_EQ(Sockets(kName).size(), 1u);
  hold.Set();
  ASSERT_TRUE(center_.PostNotification(kName, json{{"i", 3}}));
  ASSERT_TRUE(kept.WaitFor(3));
  // Sync flushes the queue, so every queued Deliver has run, or returned early, before the count
  // is checked.
  queue->Sync([] {});
  EXPECT_EQ(removed_runs.load(), 0);
  center_.RemoveObserver(sentinel);
}

TEST_F(NotifyTest, RemoveWaitsForARunningHandlerUnlessCalledFromIt) {
  auto queue = platform::CreateSerialQueue("observer");
  Event started;
  std::atomic<bool> finished{false};
  auto token = center_.AddObserver(kName, queue, [&](const Notification&) {
    started.Set();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  ASSERT_TRUE(center_.PostNotification(kName));
  ASSERT_TRUE(started.Wait());
  // Called while the handler sleeps on the queue thread, so it returns only after the run ends and
  // finished is set.
  center_.RemoveObserver(token);
  EXPECT_TRUE(finished.load());

  Event done;
  platform::ObserverToken self;
  std::mutex m;
  {
    std::lock_guard lock(m);
    // The handler locks m before reading self, and m is held until AddObserver has assigned it, so
    // the handler never sees an empty token.
    self = center_.AddObserver(kName, queue, [&](const Notification&) {
      std::lock_guard inner(m);
      // Removal from inside its own handler must not wait for itself. done being set proves it
      // returned.
      center_.RemoveObserver(self);
      done.Set();
    });
    ASSERT_TRUE(self);
  }
  ASSERT_TRUE(center_.PostNotification(kName));
  ASSERT_TRUE(done.Wait());
  queue->Sync([] {});  // the handler is still unwinding; it uses our locals
  EXPECT_TRUE(Sockets(kName).empty());
}

}  // namespace
