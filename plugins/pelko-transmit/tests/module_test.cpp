// Module pieces that need no graphics: host table of this build, registry
// lines, statistics counting and lines, and the pixel copy. Built once per
// served-host variant.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugins/pelko-transmit/pelko-transmit.h"
#include "plugins/pelko-transmit/registry.h"
#include "plugins/pelko-transmit/stats.h"
#include "plugins/pelko-transmit/tests/log_capture.h"
#include "plugins/pelko-transmit/texture_upload.h"

namespace {

using transmit_test::LogCapture;
using Lines = std::vector<std::string>;

void ResetStats() {
  stats_tick();  // takes and zeroes every counter
}

TEST(Hosts, TableAndServedWords) {
  EXPECT_STREQ(kHosts[0].word, "premiere");
  EXPECT_STREQ(kHosts[1].source_id, "pelko_aftereffects_source");
  EXPECT_STREQ(kHosts[2].missing_key, "Resolve.Missing");
  EXPECT_EQ(host_kind("premiere"), 0);
  EXPECT_EQ(host_kind("aftereffects"), 1);
  EXPECT_EQ(host_kind("resolve"), PELKO_SERVED_HOSTS == 3 ? 2 : -1);
  // No normalisation.
  EXPECT_EQ(host_kind("Premiere"), -1);
  EXPECT_EQ(host_kind("premiere "), -1);
  EXPECT_EQ(host_kind(""), -1);
}

TEST(Registry, ConnectLinesAndUnknownHosts) {
  LogCapture log;
  on_connected("premiere", "1.2.0", 4242);
  on_connected("finalcut", "1.2.0", 7);
  on_connected("resolve", "1.1.9", 99);
  Lines expected = {
      "info pelko-transmit: plug-in 'premiere' 1.2.0 connected, pid 4242, no source yet",
      "info pelko-transmit: plug-in 'finalcut' 1.2.0 connected, pid 7, unknown to this build",
      PELKO_SERVED_HOSTS == 3
          ? "info pelko-transmit: plug-in 'resolve' 1.1.9 connected, pid 99, no source yet"
          : "info pelko-transmit: plug-in 'resolve' 1.1.9 connected, pid 99, unknown to this build",
  };
  EXPECT_EQ(log.Lines(), expected);
  std::lock_guard<std::mutex> hold(g_lock);
  EXPECT_EQ(registry_pid(0), 4242);
  EXPECT_STREQ(registry_version(0), "1.2.0");
  EXPECT_EQ(registry_pid(2), PELKO_SERVED_HOSTS == 3 ? 99 : 0);
}

TEST(Registry, ControlWordIsLoggedOnlyWhenItChanges) {
  LogCapture log;
  on_control("aftereffects", 0);  // the initial value: not logged
  on_control("aftereffects", 1);
  on_control("aftereffects", 1);
  on_control("aftereffects", 0x10);
  on_control("unknown", 1);
  EXPECT_EQ(log.Lines(), (Lines{"info pelko-transmit: plug-in 'aftereffects' control 0x1",
                                "info pelko-transmit: plug-in 'aftereffects' control 0x10"}));
}

TEST(Registry, NoSourceMeansNotWantedAndUnservedDropsAreNotCounted) {
  ResetStats();
  LogCapture log;
  EXPECT_FALSE(on_wants_video("premiere", 1920, 1080, 60, 1));
  const char* unserved = PELKO_SERVED_HOSTS == 3 ? "finalcut" : "resolve";
  EXPECT_FALSE(on_wants_video(unserved, 1920, 1080, 60, 1));
  on_dropped(unserved, kDropSizeCap);
  on_dropped("premiere", 7);  // no such reason
  stats_tick();
  EXPECT_EQ(log.Lines(), Lines{});
  on_disconnected("");
  EXPECT_EQ(log.Lines(), Lines{"info pelko-transmit: plug-in '' disconnected"});
}

TEST(Stats, ArrivalGapsAndPauses) {
  ResetStats();
  host_stats s;
  const uint64_t interval = 16666;         // 60 per second
  stats_arrival(s, 1000000, interval, 1);  // first arrival: nothing to measure
  stats_arrival(s, 1016666, interval, 1);
  stats_arrival(s, 1041666, interval, 1);  // 25000 > 1.5 intervals: a gap
  stats_arrival(s, 1041667, interval, 2);  // a discontinuity is not measured
  stats_arrival(s, 2041667, interval, 1);  // exactly 1 s: a pause
  stats_arrival(s, 3041666, interval, 1);  // 999,999 us: the largest gap
  stats_arrival(s, 3041667, 0, 1);         // no known rate
  EXPECT_EQ(s.arrived.load(), 7u);
  EXPECT_EQ(s.pauses.load(), 1u);
  EXPECT_EQ(s.gaps.load(), 2u);
  EXPECT_EQ(s.gap_max_us.load(), 999999);
  EXPECT_EQ(s.last_arrival_us, 3041667u);
}

TEST(Stats, ShownWaitAndLatency) {
  host_stats s;
  stats_shown(s, 5000000, 4990000, 4983300);     // waited 10 ms, 16.7 ms late
  stats_shown(s, 5000000, 5000000, 0);           // no sender time
  stats_shown(s, 50000000, 49999000, 39000000);  // 11 s: another clock
  stats_shown(s, 5000000, 5000000, 5000500);     // from the future
  EXPECT_EQ(s.shown.load(), 4u);
  EXPECT_EQ(s.latency_count.load(), 1u);
  EXPECT_EQ(s.latency_sum_us.load(), 16700u);
  EXPECT_EQ(s.latency_max_us.load(), 16700);
  EXPECT_EQ(s.wait_max_us.load(), 10000);
}

TEST(Stats, LinesForKnownSeconds) {
  ResetStats();
  LogCapture log;
  // 60 pictures on air, 16,700 us late each but one of 34,000 us.
  host_stats& s = stats_of(0);
  for (int i = 0; i < 60; ++i) {
    s.arrived.fetch_add(1);
    stats_shown(s, 1000000, 1000000 - 2000, 1000000 - (i == 30 ? 34000 : 16700));
  }
  stats_raise(s.gap_max_us, 17999);
  // Off air with 30 pictures sent.
  for (int i = 0; i < 30; ++i) on_dropped("aftereffects", kDropOffAir);
  // One picture of 9000 x 100 and nothing else.
  on_dropped(PELKO_SERVED_HOSTS == 3 ? "resolve" : "premiere", kDropSizeCap);
  stats_tick();
  Lines expected = {
      "debug pelko-transmit: premiere 1s: arrived 60 (gaps 0, max 17 ms, pauses 0), shown 60, replaced 0, "
      "repeated ticks 0, latency 16/34 ms avg/max, wait max 2 ms, off air 0; audio: doorbells 0, frames 0, "
      "unread max 0, empty 0",
      "debug pelko-transmit: aftereffects 1s: arrived 0 (gaps 0, max 0 ms, pauses 0), shown 0, replaced 0, "
      "repeated ticks 0, latency n/a, wait max 0 ms, off air 30; audio: doorbells 0, frames 0, unread max 0, "
      "empty 0",
  };
  const std::string size_line = std::string("error pelko-transmit: ") +
                                (PELKO_SERVED_HOSTS == 3 ? "resolve" : "premiere") +
                                " 1s: 1 frames over the size cap, 0 surfaces not found, 0 unlike their meta, "
                                "0 textures not bound";
  if (PELKO_SERVED_HOSTS == 3) {
    expected.push_back(size_line);
  } else {
    expected.insert(expected.begin(), size_line);
  }
  EXPECT_EQ(log.Lines(), expected);

  // Everything was taken: a quiet second writes nothing, even with repeated ticks.
  log.Clear();
  stats_of(1).repeated_ticks.fetch_add(5);
  stats_tick();
  EXPECT_EQ(log.Lines(), Lines{});
}

TEST(Pixels, RedAndBlueTradePlacesInBothFormats) {
  // Two rows of two pixels, source rows padded to 16 bytes.
  const uint32_t l10r[2][4] = {{(3u << 30) | (1023u << 20) | (512u << 10) | 1u, (1u << 30) | 5u, 0, 0},
                               {(2u << 30) | (7u << 20), 0xffffffffu, 0, 0}};
  uint32_t out[4] = {};
  copy_pixels(reinterpret_cast<uint8_t*>(out), 8, reinterpret_cast<const uint8_t*>(l10r), 16, 2, 2,
              platform::kCVPixelFormatType_30RGBLEPackedWideGamut);
  // red in bits 0-9, green 10-19, blue 20-29, alpha 30-31
  EXPECT_EQ(out[0], (3u << 30) | (1u << 20) | (512u << 10) | 1023u);
  EXPECT_EQ(out[1], (1u << 30) | (5u << 20));
  EXPECT_EQ(out[2], (2u << 30) | 7u);
  EXPECT_EQ(out[3], 0xffffffffu);

  const uint8_t bgra[2][12] = {{1, 2, 3, 4, 5, 6, 7, 8, 0xee, 0xee, 0xee, 0xee},
                               {9, 10, 11, 12, 13, 14, 15, 16, 0xee, 0xee, 0xee, 0xee}};
  uint8_t copy[16] = {};
  copy_pixels(copy, 8, &bgra[0][0], 12, 2, 2, platform::kCVPixelFormatType_32BGRA);
  const uint8_t expected[16] = {3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 15, 14, 13, 16};
  EXPECT_EQ(std::memcmp(copy, expected, 16), 0);
}

}  // namespace
