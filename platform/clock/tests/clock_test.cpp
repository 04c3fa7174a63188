/*
 * Checks that UptimeNs reads CLOCK_MONOTONIC, landing within 50 ms after a direct read. Then
 * checks that microseconds advance by at least 20 ms across a sleep, and that milliseconds agree
 * with microseconds within 50.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace {

TEST(Clock, AgreesWithMonotonicClockAndAdvances) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t before = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
  const uint64_t ns = platform::UptimeNs();
  EXPECT_GE(ns, before);
  EXPECT_LT(ns - before, 50'000'000u);

  const uint64_t us = platform::UptimeUs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t later = platform::UptimeUs();
  EXPECT_GE(later - us, 20'000u);
  EXPECT_NEAR(static_cast<double>(platform::UptimeMs()), static_cast<double>(later / 1000), 50.0);
}

}  // namespace
