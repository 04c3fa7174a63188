#pragma once
// Signals and the end of the process.
#include "bridge/bridge.h"

namespace meetrelay {

// Holds SIGTERM, SIGINT and SIGHUP back from every thread; called first, so
// that only the signal task ever receives them.
void holdSignals();

// Ignores SIGPIPE and starts the task that waits for the first of SIGTERM,
// SIGINT and SIGHUP and then shuts down.
void watchSignals(bridge& b);

// Leaves the meeting and exits with status 0, within 2 seconds even when
// leaving hangs. May run on several tasks at once.
[[noreturn]] void shutdown(bridge& b);

}  // namespace meetrelay
