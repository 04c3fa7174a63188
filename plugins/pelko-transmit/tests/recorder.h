#pragma once
// A listener callback table that writes down every call, for tests that feed
// the listener and look at what reached the module.
#include <mutex>
#include <string>
#include <vector>

#include "plugins/pelko-transmit/mach_listener.h"

namespace transmit_test {

class Recorder {
 public:
  static const pelko_listener_callbacks* Table();
  static std::vector<std::string> Take();  // the calls so far, emptied
  static void Clear() { Take(); }
  static void SetWantsVideo(bool wants);
  // Waits until at least n calls were written down (true), or `ms` passed.
  static bool WaitFor(size_t n, int ms);
};

}  // namespace transmit_test
