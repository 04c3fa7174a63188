#include "hosts/studio/display_watch.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xproto.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// When the display's server is gone, libobs would end Studio before it can
// stop in order: its hotkey thread reads the keyboard every 25 ms and takes
// a missing keymap reply for a reply (a crash), and Xlib ends the process
// from whichever thread meets the lost server (libobs closes a display of
// its own at shutdown). Studio has no hotkeys: to libobs a lost display now
// holds no keys, no display of the process ends it, and the watch below
// stops Studio.
extern "C" __attribute__((visibility("default"))) xcb_query_keymap_reply_t* xcb_query_keymap_reply(
    xcb_connection_t* c, xcb_query_keymap_cookie_t cookie, xcb_generic_error_t** e) {
  using Reply =
      xcb_query_keymap_reply_t* (*)(xcb_connection_t*, xcb_query_keymap_cookie_t, xcb_generic_error_t**);
  static const auto real = reinterpret_cast<Reply>(dlsym(RTLD_NEXT, "xcb_query_keymap_reply"));
  xcb_query_keymap_reply_t* reply = real ? real(c, cookie, e) : nullptr;
  if (!reply && !(e && *e)) reply = static_cast<xcb_query_keymap_reply_t*>(calloc(1, sizeof *reply));
  return reply;
}

extern "C" __attribute__((visibility("default"))) Display* XOpenDisplay(const char* name) {
  using Open = Display* (*)(const char*);
  static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "XOpenDisplay"));
  Display* display = real ? real(name) : nullptr;
  if (display)
    XSetIOErrorExitHandler(
        display, [](Display*, void*) {}, nullptr);
  return display;
}

namespace pelko::studio {

DisplayWatch::DisplayWatch(int fd, std::function<void()> lost) : on_lost_(std::move(lost)) {
  wake_ = eventfd(0, EFD_CLOEXEC);
  if (wake_ >= 0) thread_ = std::thread([this, fd] { Watch(fd); });
}

DisplayWatch::~DisplayWatch() {
  if (wake_ < 0) return;
  const uint64_t one = 1;
  if (write(wake_, &one, sizeof one) != sizeof one) {
    // An eventfd write fails only on overflow; the thread is awake then anyway.
  }
  thread_.join();
  close(wake_);
}

void DisplayWatch::Watch(int fd) {
  // No events asked for on the display's socket: the X client reads it, and
  // poll reports a hang-up regardless.
  pollfd fds[2] = {{fd, 0, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents || (fds[0].revents & POLLNVAL)) return;
    if (fds[0].revents & (POLLHUP | POLLERR)) break;
  }
  lost_ = true;
  on_lost_();
}

}  // namespace pelko::studio
