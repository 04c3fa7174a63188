/*
 * One X display, made on first use, serves every Studio the test program starts.
 */
#include "tests/studio_transmit/studio_child.h"

namespace transmit_test {

testkit::XDisplay& StudioDisplay() {
  static testkit::XDisplay display;
  return display;
}

bool StartStudioDisplay(std::string* error) {
  static bool started = false;
  // A failed start leaves started false, so the next call tries again.
  if (!started) started = StudioDisplay().Start(error);
  return started;
}

}  // namespace transmit_test
