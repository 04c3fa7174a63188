// The listener in this process against sender processes that run from signed
// and unsigned bundles: registration and announcements, trust per process
// instance, what reaches the callbacks, and that nothing received is leaked.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/notify/notify.h"
#include "plugins/pelko-transmit/mach_listener.h"
#include "plugins/pelko-transmit/tests/log_capture.h"
#include "plugins/pelko-transmit/tests/recorder.h"
#include "tests/studio_transmit/child.h"
#include "transport/protocol.h"

namespace {

using namespace transmit_test;
using Calls = std::vector<std::string>;

// Builds the path to the sender executable inside the named test bundle under PELKO_TEST_APPS, so
// each test picks a signed, unsigned or other-team build by bundle name alone.
std::string App(const std::string& name) {
  return std::string(PELKO_TEST_APPS) + "/" + name + ".app/Contents/MacOS/pelko-test-sender";
}

// Counts this process's open descriptors from /proc/self/fd, skipping the dot entries; one is
// subtracted because the directory stream opened here is itself listed while it is open.
int CountOpenFds() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
  closedir(d);
  return count - 1;
}

// Counts memfd-backed regions mapped into this process; each region is one line of
// /proc/self/maps, so the tests expect zero once no received memory is still held.
int CountMemfdMappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line)) count += line.find("/memfd:") != std::string::npos;
  return count;
}

// Polls `count` until it equals `target` (a generous 10 s); its last value.
int Settled(int (*count)(), int target) {
  // The value is read before any sleep, so an already-settled count returns at once; at most 1000
  // polls of 10 ms. Returning the last value lets a failing EXPECT_EQ print the actual count.
  int value = count();
  for (int i = 0; i < 1000 && value != target; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    value = count();
  }
  return value;
}

class ListenerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh directory per test is made the XDG_RUNTIME_DIR, so runtime files from one test
    // cannot reach the next.
    char tmpl[] = "/tmp/pelko-recv-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    // Trust starts at its default in every test; only the refusal test sets PELKO_TRUSTED_TEAMS.
    unsetenv("PELKO_TRUSTED_TEAMS");
    Recorder::Clear();
    // Restores the default because NothingReceivedIsKept turns video wanting off partway through.
    Recorder::SetWantsVideo(true);
  }
  void TearDown() override {
    // Stopping here lets the next test's pelko_listener_start register the name anew.
    pelko_listener_stop();
    unsetenv("PELKO_TRUSTED_TEAMS");
    std::filesystem::remove_all(root_);
  }

  // A sender that found the listener and told its pid.
  std::unique_ptr<Child> Sender(const std::string& app) {
    auto child = std::make_unique<Child>(std::vector<std::string>{App(app)});
    EXPECT_TRUE(child->started()) << child->Text();
    // Waits up to 10 s for the name to appear. EXPECT rather than ASSERT, so the child is still
    // returned and later commands fail with its output attached.
    EXPECT_EQ(child->Command("lookup 10000"), "ok lookup") << child->Text();
    return child;
  }

  static std::string PidOf(Child& child) {
    const std::string answer = child.Command("pid");
    // rfind at position 0 is a prefix test, and 7 is the length of "ok pid ". "?" never matches a
    // real pid, so a bad answer shows up in the expected strings.
    return answer.rfind("ok pid ", 0) == 0 ? answer.substr(7) : "?";
  }

  // The calls the listener made once `n` of them arrived (generous wait).
  static Calls Await(size_t n) {
    // Later Await calls expect only calls made after the previous one, so every test relies on
    // Take handing back only calls not yet taken.
    EXPECT_TRUE(Recorder::WaitFor(n, 30000)) << "only " << Recorder::Take().size() << " calls";
    return Recorder::Take();
  }

  std::string root_;
};

TEST_F(ListenerProcess, SignedSenderReachesEveryCallbackWithItsPid) {
  LogCapture log;
  ASSERT_EQ(pelko_listener_start(Recorder::Table()), 1);
  EXPECT_TRUE(pelko_listener_running());
  // A second start while running still reports success.
  EXPECT_EQ(pelko_listener_start(Recorder::Table()), 1);  // already running

  // The trust counter is process-wide, so each check is measured against a baseline taken here.
  const uint64_t checks = pelko_trust_checks_run();
  auto sender = Sender("TeamOne");
  const std::string pid = PidOf(*sender);
  EXPECT_EQ(sender->Command("connect premiere"), "ok connect");
  EXPECT_EQ(sender->Command("video premiere BGRA 8 4 rate=30000/1001 flags=2 sent=777"), "ok video");
  // ports=2 sends two rights to the same surface. With no rate or flags given, the sender's
  // defaults of 60/1 and flags 1 appear in the expected calls.
  EXPECT_EQ(sender->Command("video premiere l10r 6 2 ports=2 sent=555"), "ok video");
  EXPECT_EQ(sender->Command("audio premiere 2"), "ok audio");
  EXPECT_EQ(sender->Command("control premiere 1"), "ok control");
  EXPECT_EQ(sender->Command("deactivate premiere"), "ok deactivate");
  // Six commands give eight calls because each accepted video brings a "wants" call before its
  // "video" call.
  EXPECT_EQ(Await(8), (Calls{
                          "connected 'premiere' '1.2.0' " + pid,
                          "wants 'premiere' 8x4 30000/1001",
                          "video 'premiere' BGRA 8x4 sent 777 flags 2",
                          // two port descriptors: the first is the surface
                          "wants 'premiere' 6x2 60/1",
                          "video 'premiere' l10r 6x2 sent 555 flags 1",
                          "audio 'premiere' 2",
                          "control 'premiere' 0x1",
                          "disconnected 'premiere'",
                      }));
  // The signature was checked once for all of this process's messages.
  EXPECT_EQ(pelko_trust_checks_run(), checks + 1);
  EXPECT_EQ(log.With("untrusted"), Calls{});

  // The same program started again is another process instance: checked anew.
  auto again = Sender("TeamOne");
  // An explicit version replaces the default that the first connect reported as '1.2.0'.
  EXPECT_EQ(again->Command("connect resolve 1.1.0"), "ok connect");
  EXPECT_EQ(Await(1), Calls{"connected 'resolve' '1.1.0' " + PidOf(*again)});
  EXPECT_EQ(pelko_trust_checks_run(), checks + 2);
}

TEST_F(ListenerProcess, UnsignedAndOtherSignersAreRefusedOncePerProcess) {
  // Team two stands for another maker here.
  setenv("PELKO_TRUSTED_TEAMS", PELKO_TEAM_ID_1 ",ZZZZZZZZZ9", 1);
  LogCapture log;
  ASSERT_EQ(pelko_listener_start(Recorder::Table()), 1);
  // Each refusal says why in its one line.
  const std::string requirement =
      "requirement not satisfied: anchor apple generic and (certificate leaf[subject.OU] = \"" PELKO_TEAM_ID_1
      "\" or certificate leaf[subject.OU] = \"ZZZZZZZZZ9\")";
  const std::pair<const char*, std::string> cases[] = {
      {"Unsigned", "code object is not signed at all"},
      {"TeamTwo", requirement + " (signer team " PELKO_TEAM_ID_2 ")"},
      {"NoTeam", requirement + " (signer team none)"},
      {"Foreign", "signer is not trusted (anchor built in): unable to get local issuer certificate"},
  };
  for (const auto& [app, reason] : cases) {
    SCOPED_TRACE(app);
    // Cleared per case, so the exact single-line check below sees only this sender's refusal.
    log.Clear();
    const uint64_t checks = pelko_trust_checks_run();
    auto sender = Sender(app);
    const std::string pid = PidOf(*sender);
    EXPECT_EQ(sender->Command("connect premiere"), "ok connect");
    // The refused process sends five messages, yet only one log line and one trust check are
    // expected: refusal is decided once per process instance.
    EXPECT_EQ(sender->Command("burst 3 premiere BGRA 8 4"), "ok burst");
    EXPECT_EQ(sender->Command("deactivate premiere"), "ok deactivate");
    // A trusted sender's message after them proves they were all handled.
    auto fence = Sender("TeamOne");
    EXPECT_EQ(fence->Command("control aftereffects 0"), "ok control");
    EXPECT_EQ(Await(1), Calls{"control 'aftereffects' 0x0"});
    EXPECT_EQ(log.With("pelko-transmit: mach:"),
              Calls{"error pelko-transmit: mach: message from untrusted pid " + pid + " dropped: " + reason});
    EXPECT_EQ(pelko_trust_checks_run(), checks + 2);  // the refused sender and the fence, once each
  }
}

TEST_F(ListenerProcess, NothingReceivedIsKept) {
  ASSERT_EQ(pelko_listener_start(Recorder::Table()), 1);
  auto sender = Sender("TeamOne");
  // Warm up: the first message of a process brings its signature check.
  EXPECT_EQ(sender->Command("control premiere 0"), "ok control");
  Await(1);
  // A callback returns before the listener frees the message; let it finish.
  EXPECT_EQ(Settled(CountMemfdMappings, 0), 0);
  const int fds = CountOpenFds();

  EXPECT_EQ(sender->Command("video premiere BGRA 16 8 ports=3 sent=5"), "ok video");
  // Pads the message to nine components with 8-byte data; the expected calls show it produces no
  // callback at all.
  EXPECT_EQ(sender->Command("video premiere BGRA 16 8 descriptors=9"), "ok video");  // ignored
  // The surface is 15x8 while the payload says 16x8. The picture is still offered through "wants"
  // and then dropped with 3, as is the format mismatch below.
  EXPECT_EQ(sender->Command("video premiere BGRA 16 8 surface=15x8"), "ok video");
  EXPECT_EQ(sender->Command("video premiere BGRA 16 8 surfacefmt=RGBA"), "ok video");
  // Truncating the payload to 31 bytes makes the message produce no call.
  EXPECT_EQ(sender->Command("video premiere BGRA 16 8 datasize=31"), "ok video");  // ignored
  EXPECT_EQ(sender->Command("control premiere 1"), "ok control");
  // 2 + 0 + 2 + 2 + 0 + 1 = 7 calls from the six commands.
  EXPECT_EQ(Await(7), (Calls{
                          "wants 'premiere' 16x8 60/1",
                          "video 'premiere' BGRA 16x8 sent 5 flags 1",
                          "wants 'premiere' 16x8 60/1",
                          "dropped 'premiere' 3",
                          "wants 'premiere' 16x8 60/1",
                          "dropped 'premiere' 3",
                          "control 'premiere' 0x1",
                      }));
  Recorder::SetWantsVideo(false);
  EXPECT_EQ(sender->Command("video premiere l10r 16 8"), "ok video");
  // The 9000x100 picture is dropped with 1 without any "wants" call. The 16x8 one is offered first
  // and then dropped with 0 because the recorder now declines video.
  EXPECT_EQ(sender->Command("video premiere l10r 9000 100"), "ok video");
  EXPECT_EQ(sender->Command("control premiere 2"), "ok control");
  EXPECT_EQ(Await(4), (Calls{
                          "wants 'premiere' 16x8 60/1",
                          "dropped 'premiere' 0",
                          "dropped 'premiere' 1",
                          "control 'premiere' 0x2",
                      }));
  EXPECT_EQ(Settled(CountMemfdMappings, 0), 0);
  // Both counts must return to their baselines, showing no descriptor or mapping outlives any of
  // these accepted, refused or malformed messages.
  EXPECT_EQ(Settled(CountOpenFds, fds), fds);
}

TEST_F(ListenerProcess, AnnouncesAndAnswersRequests) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto& center = platform::DistributedNotificationCenter::Default();
  const platform::ObserverToken token =
      center.AddObserver(pelko::kServerAnnounce, nullptr, [&](const platform::Notification& n) {
        std::lock_guard<std::mutex> hold(mu);
        seen.push_back(n.user_info.dump());
      });
  ASSERT_TRUE(token);
  auto count = [&] {
    std::lock_guard<std::mutex> hold(mu);
    return seen.size();
  };
  auto wait_for = [&](size_t n) {
    for (int i = 0; i < 3000 && count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count();
  };
  // Nobody listens: a request goes unanswered.
  center.PostNotification(pelko::kServerAnnounceRequest);
  ASSERT_EQ(pelko_listener_start(Recorder::Table()), 1);
  EXPECT_EQ(wait_for(1), 1u);
  center.PostNotification(pelko::kServerAnnounceRequest);
  center.PostNotification(pelko::kServerAnnounceRequest);
  // Each request while running brings exactly one more announce.
  EXPECT_EQ(wait_for(3), 3u);
  pelko_listener_stop();
  center.PostNotification(pelko::kServerAnnounceRequest);
  // Gives a wrongly sent announce after stop time to arrive before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  center.RemoveObserver(token);
  std::lock_guard<std::mutex> hold(mu);
  EXPECT_EQ(seen, (Calls(3, R"({"service":"io.pelko.monitor.frames"})")));
}

TEST_F(ListenerProcess, NameHeldElsewhereThenFree) {
  LogCapture log;
  // The holder never looks anything up; it only registers the service name itself, and an unsigned
  // bundle suffices for that.
  auto holder = std::make_unique<Child>(std::vector<std::string>{App("Unsigned")});
  ASSERT_EQ(holder->Command("hold-name"), "ok hold-name");
  // Start reports 0 and logs one error line when the name is already held.
  EXPECT_EQ(pelko_listener_start(Recorder::Table()), 0);
  EXPECT_FALSE(pelko_listener_running());
  EXPECT_EQ(log.With("pelko-transmit:"),
            Calls{"error pelko-transmit: mach: NSMachBootstrapServer servicePortWithName failed"});
  EXPECT_EQ(holder->Command("release-name"), "ok release-name");
  EXPECT_EQ(pelko_listener_start(Recorder::Table()), 1);
  pelko_listener_stop();
  EXPECT_FALSE(pelko_listener_running());
  // Stopped means gone: a sender finds nothing.
  auto late = std::make_unique<Child>(std::vector<std::string>{App("TeamOne")});
  // After stop the name is gone, so a 200 ms lookup ends with "not found".
  EXPECT_EQ(late->Command("lookup 200"), "error lookup not found");
}

}  // namespace
