// pelko-transmit inside the headless Studio, fed by sender processes from
// signed and unsigned bundles: pictures pixel for pixel, refused senders,
// statistics lines, a second Studio, and the two-host build.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hosts/studio/png_io.h"
#include "hosts/studio/testkit/studio_run.h"
#include "hosts/studio/testkit/xvfb.h"
#include "tests/studio_transmit/child.h"
#include "tests/studio_transmit/pattern.h"
#include "tests/studio_transmit/studio_child.h"

namespace {

using namespace transmit_test;
namespace testkit = pelko::studio::testkit;

float LinearToSrgb(float l) {
  return l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f;
}

// Every test in this suite shares one display, started once. Each test gets a fresh temporary
// directory, which also serves as the runtime directory the sender processes see.
class StudioTransmit : public ::testing::Test {
 public:
  // An ASSERT in this static suite hook fails the suite's setup when the display cannot start, so
  // no test runs against a missing display.
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(StartStudioDisplay(&error)) << error;
  }

 protected:
  void SetUp() override {
    dir_ = testkit::MakeTempDir("recv");
    // This has to happen before any Sender is spawned, since children copy the environment when
    // they start. The overwrite flag lets each test replace the previous test's directory.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);  // for the senders
  }
  // The directory is removed even after a failure, so failing snapshots are not kept.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A failed read is reported as a non-fatal failure, and the test goes on with whatever ReadPng
  // left in image. Callers therefore ASSERT the width and height before they index pixels.
  pelko::studio::Image Png(const std::string& path) {
    pelko::studio::Image image;
    std::string error;
    EXPECT_TRUE(pelko::studio::ReadPng(path, &image, &error)) << error;
    return image;
  }

  std::string dir_;
};

TEST_F(StudioTransmit, SignedSenderPicturesArriveUprightAndExact) {
  // The Studio runs in this test's directory; when it is not ready, its collected output is
  // printed.
  Studio studio(dir_);
  ASSERT_TRUE(studio.ready()) << studio.child().Text();
  EXPECT_TRUE(studio.Logged(std::string("pelko-transmit: listening on ") + kService));
  // The second argument of Do names the start of the reply line, and the whole reply is compared
  // here.
  EXPECT_EQ(studio.Do("create r pelko_resolve_source", "created"), "created r");
  // The source has to be on air for the sender's pictures to be shown and snapshotted.
  EXPECT_EQ(studio.Do("air r on", "air"), "air r on");

  // The bundle signed by the first team is accepted by the default trust list.
  auto sender = Sender("TeamOne");
  EXPECT_EQ(sender->Command("connect resolve"), "ok connect");
  // The expected line carries the sender's own pid, which ties the connection to this process.
  EXPECT_TRUE(studio.Logged("plug-in 'resolve' 1.2.0 connected, pid " + PidOf(*sender)));

  // 'BGRA': every pixel as sent.
  EXPECT_EQ(sender->Command("video resolve BGRA 64 36 seed=4"), "ok video");
  // Waiting for the size line before rendering makes sure the three frames rendered next already
  // show the new picture.
  EXPECT_TRUE(studio.Logged("'resolve' sends 64x36 at 60/1"));
  EXPECT_EQ(studio.Do("frames 3", "frames"), "frames 3");
  const std::string bgra = dir_ + "/bgra.png";
  // Only the "snapshot " prefix is fixed; the rest of the reply varies.
  EXPECT_EQ(studio.Do("snapshot r " + bgra, "snapshot").substr(0, 9), "snapshot ");
  pelko::studio::Image image = Png(bgra);
  ASSERT_EQ(image.width, 64u);
  ASSERT_EQ(image.height, 36u);
  // The boolean adds one per pixel with any channel wrong, so bad counts pixels, not channels.
  int bad = 0;
  for (uint32_t y = 0; y < 36; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      // Same size and seed as the sent command, so Pattern8 rebuilds the sender's picture.
      // Comparing PNG row y with pattern row y is what checks that the picture is upright.
      const Rgba8 e = Pattern8(x, y, 64, 36, 4);
      bad += image.At(x, y, 0) != e.r || image.At(x, y, 1) != e.g || image.At(x, y, 2) != e.b ||
             image.At(x, y, 3) != e.a;
    }
  }
  EXPECT_EQ(bad, 0);

  // 'l10r': within one step in 8 bits, and in a linear half-float target
  // within one 10-bit step once encoded again.
  EXPECT_EQ(sender->Command("video resolve l10r 48 30 seed=6"), "ok video");
  EXPECT_TRUE(studio.Logged("'resolve' sends 48x30 at 60/1"));
  EXPECT_EQ(studio.Do("frames 3", "frames"), "frames 3");
  const std::string l10r8 = dir_ + "/l10r8.png", l10r16 = dir_ + "/l10r16.png";
  EXPECT_EQ(studio.Do("snapshot r " + l10r8, "snapshot").substr(0, 9), "snapshot ");
  // This second snapshot goes into a half-float target in the srgb16f space, which stores linear
  // values.
  EXPECT_EQ(studio.Do("snapshot r " + l10r16 + " format=rgba16f space=srgb16f", "snapshot").substr(0, 9),
            "snapshot ");
  const pelko::studio::Image eight = Png(l10r8), sixteen = Png(l10r16);
  ASSERT_EQ(eight.width, 48u);
  ASSERT_EQ(sixteen.width, 48u);
  ASSERT_EQ(sixteen.bits, 16);
  bad = 0;
  for (uint32_t y = 0; y < 30; ++y) {
    for (uint32_t x = 0; x < 48; ++x) {
      const Rgb10 e = Pattern10(x, y, 48, 30, 6);
      const uint32_t ev[3] = {e.r, e.g, e.b};
      for (int c = 0; c < 3; ++c) {
        // The 10-bit code is scaled to 8 bits, e.g. 512 becomes 127.6, so both 127 and 128 pass
        // with the tolerance of 1.
        bad += std::abs(float(eight.At(x, y, c)) - ev[c] * 255.0f / 1023.0f) > 1.0f;
        // The 16-bit linear sample is normalized, encoded with LinearToSrgb and scaled to 1023.
        // For example, code 1023 reads back as 65535, which gives 1.0 and then 1023 again.
        bad += std::abs(LinearToSrgb(sixteen.At(x, y, c) / 65535.0f) * 1023.0f - float(ev[c])) > 1.0f;
      }
    }
  }
  EXPECT_EQ(bad, 0);
  // Quit returns Studio's exit code; anything but 0 prints its output.
  EXPECT_EQ(studio.Quit(), 0) << studio.child().Text();
}

TEST_F(StudioTransmit, RefusedSendersAreLoggedOnceAndReachNothing) {
  // Team two plays another maker's team here.
  Studio studio(dir_, {std::string("PELKO_TRUSTED_TEAMS=") + PELKO_TEAM_ID_1 + ",ZZZZZZZZZ9"});
  ASSERT_TRUE(studio.ready()) << studio.child().Text();
  EXPECT_EQ(studio.Do("create p pelko_premiere_source", "created"), "created p");
  EXPECT_EQ(studio.Do("air p on", "air"), "air p on");

  // The refused senders stay alive until they were heard: a message read
  // after its sender exited no longer names the same process instance.
  // Each with the reason in its one line.
  std::vector<std::pair<std::string, std::string>> refused;
  // The vector owns the refused senders until the end of the test, keeping their pids bound to the
  // same live processes while the log is checked.
  std::vector<std::unique_ptr<Child>> senders;
  for (const auto& [app, reason] :
       {std::pair<const char*, const char*>{"Unsigned", "code object is not signed at all"},
        {"TeamTwo",
         "requirement not satisfied: anchor apple generic and (certificate leaf[subject.OU] = "
         "\"" PELKO_TEAM_ID_1
         "\" or certificate leaf[subject.OU] = \"ZZZZZZZZZ9\") (signer team " PELKO_TEAM_ID_2 ")"}}) {
    // emplace_back returns a reference to the new element (C++17), so the sender is used in place.
    auto& sender = senders.emplace_back(Sender(app));
    refused.emplace_back(PidOf(*sender), reason);
    EXPECT_EQ(sender->Command("connect premiere"), "ok connect");
    // A burst of three pictures and a control word, none of which may reach the premiere source.
    EXPECT_EQ(sender->Command("burst 3 premiere BGRA 16 16"), "ok burst");
    EXPECT_EQ(sender->Command("control premiere 1"), "ok control");
  }
  // A trusted sender's word after theirs: everything before it was handled.
  auto fence = Sender("TeamOne");
  EXPECT_EQ(fence->Command("control aftereffects 4"), "ok control");
  EXPECT_TRUE(studio.Logged("plug-in 'aftereffects' control 0x4"));

  for (const auto& [pid, reason] : refused) {
    // Exactly one line per pid: further refused messages from the same sender must not log again.
    EXPECT_EQ(
        studio.With("pid " + pid),
        Lines{"log: error: pelko-transmit: mach: message from untrusted pid " + pid + " dropped: " + reason})
        << studio.child().Text();
  }
  // No line naming 'premiere' means none of the refused connects, pictures or control words was
  // reported.
  EXPECT_EQ(studio.With("'premiere'"), Lines{});
  // A width and height of 0 show that the source never received a picture, even though it was on
  // air.
  EXPECT_EQ(studio.Do("info p", "info"),
            "info p type=pelko_premiere_source width=0 height=0 active=1 showing=1 air=1");
  EXPECT_EQ(studio.Quit(), 0) << studio.child().Text();
}

TEST_F(StudioTransmit, StatisticsLinesForKnownTraffic) {
  Studio studio(dir_);
  ASSERT_TRUE(studio.ready()) << studio.child().Text();
  EXPECT_EQ(studio.Do("create a pelko_aftereffects_source", "created"), "created a");
  auto sender = Sender("TeamOne");

  // Off air: thirty pictures, one too large.
  EXPECT_EQ(sender->Command("burst 30 aftereffects BGRA 16 16"), "ok burst");
  // A 9000-pixel width exceeds the size cap. It shows up as the single oversized frame in the
  // first error line and is not part of the off-air count.
  EXPECT_EQ(sender->Command("video aftereffects BGRA 9000 100"), "ok video");
  EXPECT_TRUE(studio.Logged("aftereffects 1s: 1 frames over the size cap"));
  // On air: thirty pictures at 30 per second, then two that do not fit.
  EXPECT_EQ(studio.Do("air a on", "air"), "air a on");
  // sent=30 with no busy or failed replies means every picture of the one-second stream left the
  // sender.
  EXPECT_EQ(sender->Command("stream aftereffects BGRA 32 16 30 1"), "ok stream sent=30 busy=0 failed=0");
  // A surface size that differs from the announced one; together with the next line's format
  // mismatch it makes "unlike their meta" sum to 2.
  EXPECT_EQ(sender->Command("video aftereffects BGRA 32 16 surface=31x16"), "ok video");
  EXPECT_EQ(sender->Command("video aftereffects BGRA 32 16 surfacefmt=RGBA"), "ok video");
  // Deactivating ends the connection, so pictures still waiting at this point are neither shown
  // nor replaced.
  EXPECT_EQ(sender->Command("deactivate aftereffects"), "ok deactivate");
  EXPECT_TRUE(studio.Logged("plug-in 'aftereffects' disconnected"));
  // More than two seconds: every count has been written out.
  EXPECT_EQ(studio.Do("frames 75", "frames"), "frames 75");

  // Each matching line covers one second of the aftereffects source's traffic.
  const Lines main = studio.With("pelko-transmit: aftereffects 1s: arrived");
  const std::regex shape(
      "log: debug: pelko-transmit: aftereffects 1s: arrived [0-9]+ \\(gaps [0-9]+, max [0-9]+ ms, pauses "
      "[0-9]+\\), shown [0-9]+, replaced [0-9]+, repeated ticks [0-9]+, latency (n/a|[0-9]+/[0-9]+ ms "
      "avg/max), "
      "wait max [0-9]+ ms, off air [0-9]+; audio: doorbells 0, frames 0, unread max 0, empty 0");
  // regex_match must match the whole line; the audio counts are fixed at zero because no audio is
  // sent.
  for (const std::string& l : main) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  // Sum totals the number that follows the label over all given lines.
  EXPECT_EQ(Sum(main, "off air"), 30u);
  EXPECT_EQ(Sum(main, "arrived"), 30u);
  const uint64_t shown = Sum(main, "shown"), replaced = Sum(main, "replaced");
  // Each arrived picture is either shown or replaced by a newer one before it is shown, never
  // both, so the two together cannot exceed 30.
  EXPECT_LE(shown + replaced, 30u);
  EXPECT_GE(shown + replaced, 28u);  // at most two were still waiting at the deactivate
  // No pauses: the 30-per-second stream had no gap long enough to count as one.
  EXPECT_EQ(Sum(main, "pauses"), 0u);
  // The off-air seconds came before the source went on air: nothing arrived
  // or was late in them; the on-air seconds measured latency.
  for (const std::string& l : main) {
    // Summing a single line isolates that one second.
    if (Sum({l}, "off air") > 0) {
      EXPECT_NE(l.find("arrived 0 "), std::string::npos) << l;
      EXPECT_NE(l.find("latency n/a"), std::string::npos) << l;
    }
  }
  // At least one on-air second measured a latency.
  EXPECT_FALSE(studio.With("ms avg/max").empty());

  const Lines errors = studio.With("log: error: pelko-transmit: aftereffects 1s:");
  const std::regex error_shape(
      "log: error: pelko-transmit: aftereffects 1s: [0-9]+ frames over the size cap, [0-9]+ surfaces not "
      "found, "
      "[0-9]+ unlike their meta, [0-9]+ textures not bound");
  for (const std::string& l : errors) EXPECT_TRUE(std::regex_match(l, error_shape)) << l;
  // This ASSERT guards errors.front() below against an empty vector.
  ASSERT_FALSE(errors.empty());
  // The first error second is the off-air one holding the oversized frame; the two meta mismatches
  // come in a later second.
  EXPECT_EQ(errors.front(),
            "log: error: pelko-transmit: aftereffects 1s: 1 frames over the size cap, 0 surfaces not found, "
            "0 unlike "
            "their meta, 0 textures not bound");
  // With true, the number counted is the one before the label, as in "1 frames over the size cap".
  EXPECT_EQ(Sum(errors, "frames over the size cap", true), 1u);
  EXPECT_EQ(Sum(errors, "unlike their meta", true), 2u);
  EXPECT_EQ(Sum(errors, "surfaces not found", true), 0u);
  EXPECT_EQ(Sum(errors, "textures not bound", true), 0u);
  // Hosts that sent nothing write nothing.
  EXPECT_EQ(studio.With("pelko-transmit: premiere 1s"), Lines{});
  EXPECT_EQ(studio.Quit(), 0) << studio.child().Text();
}

TEST_F(StudioTransmit, SecondStudioListensOnceTheFirstHasGone) {
  Studio first(dir_);
  ASSERT_TRUE(first.ready()) << first.child().Text();
  EXPECT_TRUE(first.Logged(std::string("pelko-transmit: listening on ") + kService));

  // The same directory gives the same runtime directory and service name, which the first Studio
  // still holds.
  Studio second(dir_);
  ASSERT_TRUE(second.ready()) << second.child().Text();
  // Exactly two error lines: the failed name lookup and the notice that Studio will retry.
  EXPECT_EQ(second.With("log: error: pelko-transmit:"),
            (Lines{"log: error: pelko-transmit: mach: NSMachBootstrapServer servicePortWithName failed",
                   std::string("log: error: pelko-transmit: another app holds ") + kService +
                       "; Studio retries when a plug-in source goes on air"}));
  EXPECT_EQ(second.Do("create p pelko_premiere_source", "created"), "created p");
  EXPECT_EQ(second.Do("air p on", "air"), "air p on");  // retried, still held
  // Going off and then on air again is what triggers the next retry.
  EXPECT_EQ(second.Do("air p off", "air"), "air p off");

  EXPECT_EQ(first.Quit(), 0) << first.child().Text();
  // This on-air step comes after the first Studio has exited, so the retry takes the name.
  EXPECT_EQ(second.Do("air p on", "air"), "air p on");
  EXPECT_TRUE(second.Logged(std::string("pelko-transmit: now listening on ") + kService));
  // Only one "now listening" line: the earlier retry, while the name was held, logged no success.
  EXPECT_EQ(second.With("now listening").size(), 1u);

  auto sender = Sender("TeamOne");
  EXPECT_EQ(sender->Command("connect premiere"), "ok connect");
  EXPECT_TRUE(second.Logged("plug-in 'premiere' 1.2.0 connected, pid " + PidOf(*sender)));
  EXPECT_EQ(second.Quit(), 0) << second.child().Text();
}

TEST_F(StudioTransmit, TwoHostBuildDoesNotKnowResolve) {
  // This Studio loads the plug-in directory of the other build.
  Studio studio(dir_, {}, PELKO_OTHER_OBS_PLUGIN_DIR);
  ASSERT_TRUE(studio.ready()) << studio.child().Text();
  EXPECT_EQ(studio.Do("types", "types ").substr(0, 6), "types ");
  // Only two pelko types exist here; there is no resolve source type.
  EXPECT_EQ(studio.With("type pelko_"), (Lines{"type pelko_premiere_source Premiere Pro",
                                               "type pelko_aftereffects_source After Effects"}));
  EXPECT_EQ(studio.Do("create p pelko_premiere_source", "created"), "created p");
  EXPECT_EQ(studio.Do("air p on", "air"), "air p on");

  auto sender = Sender("TeamOne");
  // The sender side still reports success; only Studio knows that it has no resolve source.
  EXPECT_EQ(sender->Command("connect resolve"), "ok connect");
  EXPECT_EQ(sender->Command("burst 3 resolve BGRA 16 16"), "ok burst");
  EXPECT_EQ(sender->Command("connect premiere"), "ok connect");
  const std::string pid = PidOf(*sender);
  EXPECT_TRUE(studio.Logged("plug-in 'premiere' 1.2.0 connected, pid " + pid));
  // The unknown host is logged once, on connect, and its burst produces nothing further.
  EXPECT_EQ(studio.With("'resolve'"),
            Lines{"log: info: pelko-transmit: plug-in 'resolve' 1.2.0 connected, pid " + pid +
                  ", unknown to this build"});
  EXPECT_EQ(studio.Do("frames 40", "frames"), "frames 40");
  // No statistics line is written for the unknown host after 40 rendered frames.
  EXPECT_EQ(studio.With("resolve 1s"), Lines{});
  EXPECT_EQ(studio.Quit(), 0) << studio.child().Text();
}

TEST_F(StudioTransmit, PoolIsWholeAgainOnceAStudioKilledHoldingPicturesIsReplaced) {
  auto first = std::make_unique<Studio>(dir_);
  ASSERT_TRUE(first->ready()) << first->child().Text();
  EXPECT_EQ(first->Do("create r pelko_resolve_source", "created"), "created r");
  EXPECT_EQ(first->Do("air r on", "air"), "air r on");
  auto sender = Sender("TeamOne");
  EXPECT_EQ(sender->Command("connect resolve"), "ok connect");
  // Six free buffers of this size are in the sender's pool before anything is sent.
  EXPECT_EQ(sender->Command("pool-free BGRA 64 36"), "ok pool-free 6");
  // rfind with position 0 is a starts-with test, because the sent count varies.
  EXPECT_EQ(sender->Command("pooled resolve BGRA 64 36 30").rfind("ok pooled sent=", 0), 0u);
  EXPECT_TRUE(first->Logged("'resolve' sends 64x36 at 60/1"));
  EXPECT_EQ(first->Do("frames 3", "frames"), "frames 3");
  // Studio keeps the picture it shows (and up to two waiting) in use.
  const std::string held = sender->Command("pool-free BGRA 64 36");
  // Fewer than six free buffers confirms that Studio was holding pictures when it was killed.
  ASSERT_NE(held, "ok pool-free 6") << first->child().Text();

  // SIGKILL gives Studio no chance to release the pictures itself. Finish reaps the process before
  // the Studio object is destroyed.
  kill(first->child().pid(), SIGKILL);
  first->child().Finish(30);
  first.reset();
  // The new Studio listens under the same name, and the pool must become whole again once it does.
  Studio second(dir_);
  ASSERT_TRUE(second.ready()) << second.child().Text();
  EXPECT_TRUE(second.Logged(std::string("pelko-transmit: listening on ") + kService));
  const auto started = std::chrono::steady_clock::now();
  std::string free;
  while ((free = sender->Command("pool-free BGRA 64 36")) != "ok pool-free 6" &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(free, "ok pool-free 6") << "before the kill: " << held;
  EXPECT_LT(took, std::chrono::seconds(1));
  // Printed for information only; nothing is asserted on it.
  std::printf("pool whole %lld ms after the new Studio listened (before the kill: %s)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              held.c_str());

  // The new Studio shows the sender's pictures again.
  EXPECT_EQ(second.Do("create r pelko_resolve_source", "created"), "created r");
  EXPECT_EQ(second.Do("air r on", "air"), "air r on");
  // The sender looks the service up again, since its earlier connection went to the killed Studio.
  EXPECT_EQ(sender->Command("lookup 30000"), "ok lookup");
  EXPECT_EQ(sender->Command("connect resolve"), "ok connect");
  EXPECT_EQ(sender->Command("pooled resolve BGRA 64 36 30").rfind("ok pooled sent=", 0), 0u);
  EXPECT_TRUE(second.Logged("'resolve' sends 64x36 at 60/1"));
  EXPECT_EQ(second.Quit(), 0) << second.child().Text();
}

}  // namespace
