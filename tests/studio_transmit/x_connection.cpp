// Xlib stays out of the test sources: its macros clash with GoogleTest's.
#include <X11/Xlib.h>

void* OpenXConnection(const char* name) {
  return XOpenDisplay(name);
}

void CloseXConnection(void* display) {
  if (display) XCloseDisplay(static_cast<Display*>(display));
}
