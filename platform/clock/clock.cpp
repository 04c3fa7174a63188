/*
 * Reads CLOCK_MONOTONIC once per call as whole nanoseconds; the microsecond and millisecond
 * readings divide that value, truncating.
 */
#include "platform/clock/clock.h"

#include <ctime>

namespace platform {

uint64_t UptimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t UptimeUs() {
  return UptimeNs() / 1000;
}
uint64_t UptimeMs() {
  return UptimeNs() / 1'000'000;
}

}  // namespace platform
