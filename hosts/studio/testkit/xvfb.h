// A virtual X display for tests: the display named by DISPLAY when one is set,
// otherwise an Xvfb of our own on a free display number, stopped at the end.
#pragma once

#include <sys/types.h>

#include <string>

namespace pelko::studio::testkit {

class XDisplay {
 public:
  XDisplay() = default;
  ~XDisplay() { Stop(); }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // Uses $DISPLAY, else starts "Xvfb :N -screen 0 1280x720x24 -nolisten tcp"
  // (Xvfb picks N and reports it once it accepts clients).
  bool Start(std::string* error);
  void Stop();

  const std::string& name() const { return name_; }  // ":N"
  bool owned() const { return pid_ > 0; }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

}  // namespace pelko::studio::testkit
