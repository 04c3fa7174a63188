// Load and unload on libobs (no video; libobs starts only with an X display): a name held elsewhere at load,
// the retry through the line queue, the statistics timer, and an unload that overtakes a queued retry. One
// module life per process, so one test.
#include <gtest/gtest.h>
#include <obs-nix-platform.h>
#include <obs.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosts/studio/testkit/xvfb.h"
#include "platform/mach/ports.h"
#include "plugins/pelko-transmit/pelko-transmit.h"
#include "plugins/pelko-transmit/registry.h"
#include "plugins/pelko-transmit/tests/log_capture.h"
#include "plugins/pelko-transmit/transmit_source.h"
#include "transport/protocol.h"

void* OpenXConnection(const char* name);
void CloseXConnection(void* display);

namespace {

using transmit_test::LogCapture;
using Lines = std::vector<std::string>;

// The module's lines, without those of the carried plug-ins' background read
// (this test program carries none, and when they come depends on that read).
Lines ModuleLines(LogCapture& log) {
  Lines out;
  for (const std::string& l : log.With("pelko-transmit")) {
    if (l.find(" this Studio carries") == std::string::npos) out.push_back(l);
  }
  return out;
}

bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
  for (int i = 0; i < ms / 10 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST(Lifecycle, HeldNameRetryStatisticsAndUnload) {
  char tmpl[] = "/tmp/pelko-life-XXXXXX";
  const std::string runtime = mkdtemp(tmpl);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  pelko::studio::testkit::XDisplay display;
  std::string error;
  ASSERT_TRUE(display.Start(&error)) << error;
  setenv("DISPLAY", display.name().c_str(), 1);
  void* x = OpenXConnection(display.name().c_str());
  ASSERT_NE(x, nullptr);
  obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
  obs_set_nix_platform_display(x);
  ASSERT_TRUE(obs_startup("en-US", nullptr, nullptr));
  LogCapture log;

  // Another app holds the name: load goes on and says so.
  auto held = platform::MachBootstrapServer::sharedInstance().servicePortWithName(pelko::kServiceName);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(obs_module_load());
  EXPECT_FALSE(pelko_listener_running());
  EXPECT_EQ(ModuleLines(log),
            (Lines{"error pelko-transmit: mach: NSMachBootstrapServer servicePortWithName failed",
                   "error pelko-transmit: another app holds io.pelko.monitor.frames; Studio retries when a "
                   "plug-in source goes on air"}));
  for (const char* id : {"pelko_premiere_source", "pelko_aftereffects_source", "pelko_resolve_source"}) {
    EXPECT_NE(obs_source_get_display_name(id), nullptr) << id;
  }

  // A retry while it is still held logs only the listener's own line.
  log.Clear();
  transmit_air_changed(nullptr);
  line_queue_sync([] {});
  EXPECT_FALSE(pelko_listener_running());
  EXPECT_EQ(ModuleLines(log),
            Lines{"error pelko-transmit: mach: NSMachBootstrapServer servicePortWithName failed"});

  // Freed: the next on-air change starts listening.
  held->invalidate();
  held.reset();
  log.Clear();
  transmit_air_changed(nullptr);
  line_queue_sync([] {});
  EXPECT_TRUE(pelko_listener_running());
  EXPECT_EQ(ModuleLines(log), Lines{"info pelko-transmit: now listening on io.pelko.monitor.frames"});

  // The one-second timer writes what was counted.
  on_dropped("premiere", kDropOffAir);
  on_dropped("premiere", kDropOffAir);
  EXPECT_TRUE(WaitFor([&] { return !log.With("premiere 1s").empty(); }, 5000));
  EXPECT_EQ(
      log.With("premiere 1s"),
      Lines{"debug pelko-transmit: premiere 1s: arrived 0 (gaps 0, max 0 ms, pauses 0), shown 0, replaced 0, "
            "repeated ticks 0, latency n/a, wait max 0 ms, off air 2; audio: doorbells 0, frames 0, unread "
            "max 0, empty 0"});

  // Unload while a retry waits on the line queue: the retry does nothing and
  // the listener is stopped after it.
  pelko_listener_stop();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  line_queue_async([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  transmit_air_changed(nullptr);
  log.Clear();
  std::thread unloader([] { obs_module_unload(); });
  ASSERT_TRUE(WaitFor([] { return pelko_unloading(); }));
  {
    std::lock_guard<std::mutex> hold(mu);
    release = true;
  }
  cv.notify_all();
  unloader.join();
  EXPECT_FALSE(pelko_listener_running());
  EXPECT_EQ(log.With("listening"), Lines{});
  EXPECT_NE(platform::MachBootstrapServer::sharedInstance().servicePortWithName(pelko::kServiceName),
            nullptr);

  obs_shutdown();
  CloseXConnection(x);
  std::filesystem::remove_all(runtime);
}

}  // namespace
