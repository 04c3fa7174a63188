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

  // True when a client gets an answer from the display within `timeout_ms`
  // ("xdotool getdisplaygeometry", killed when late).
  bool Answers(int timeout_ms) const;
  // A display of our own that does not answer within `timeout_ms` is
  // replaced by a new Xvfb (its name changes). False when it answers; the
  // line written to standard error says what was done.
  bool RenewIfSilent(int timeout_ms);

 private:
  std::string name_;
  pid_t pid_ = -1;
  std::string log_;  // Xvfb's own output
};

}  // namespace pelko::studio::testkit
