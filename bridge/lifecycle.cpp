#include "bridge/lifecycle.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bridge/emit.h"
#include "bridge/log.h"
#include "bridge/room.h"

namespace meetrelay {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Ends the process at once: tasks that still wait on the network are not
// waited for.
[[noreturn]] void exitNow() {
  closeEvents();
  ::_exit(0);
}

}  // namespace

void holdSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchSignals(bridge& b) {
  signal(SIGPIPE, SIG_IGN);
  std::thread([&b] {
    sigset_t set = stopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    shutdown(b);
  }).detach();
}

void shutdown(bridge& b) {
  try {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      ::_exit(0);
    }).detach();
  } catch (const std::system_error&) {
    // Without a watchdog the exit below still comes unless leaving hangs.
  }
  leave(b);
  exitNow();
}

}  // namespace meetrelay
