#pragma once
// Uptime on CLOCK_MONOTONIC: it does not count suspend, and libobs's
// os_gettime_ns reads the same clock, so stamps compare across processes.
#include <cstdint>

namespace platform {

uint64_t UptimeNs();
uint64_t UptimeUs();
uint64_t UptimeMs();

}  // namespace platform
