// Another process that looks up surfaces it is sent and works on them on
// request. Requests (one per message, the descriptor by SCM_RIGHTS):
//   lookup + fd   -> "ok <slot> <width> <height> <format> <sum>" or "null"
//   hold <slot>   -> raise the use count, "ok <count>"
//   drop <slot>   -> lower the use count, "ok <count>"
//   fill <slot> <byte> -> write the byte over every pixel row, "ok"
//   release <slot>     -> "ok"
// <sum> is surface_test::Checksum.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/surface/surface.h"
#include "platform/surface/tests/test_peer.h"

using namespace platform;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int sock = std::atoi(argv[1]);
  std::vector<IOSurfaceRef> slots;
  std::string text;
  int fd;
  while (surface_test::RecvMsg(sock, &text, &fd)) {
    std::istringstream in(text);
    std::string cmd;
    size_t slot = 0;
    in >> cmd >> slot;
    std::ostringstream out;
    IOSurfaceRef s = cmd != "lookup" && slot < slots.size() ? slots[slot] : nullptr;
    if (cmd == "lookup") {
      IOSurfaceRef found = IOSurfaceLookupFromFd(fd);
      if (found) {
        slots.push_back(found);
        out << "ok " << slots.size() - 1 << ' ' << IOSurfaceGetWidth(found) << ' '
            << IOSurfaceGetHeight(found) << ' ' << IOSurfaceGetPixelFormat(found) << ' '
            << surface_test::Checksum(found);
      } else {
        out << "null";
      }
    } else if (!s) {
      out << "bad slot";
    } else if (cmd == "hold" || cmd == "drop") {
      cmd == "hold" ? IOSurfaceIncrementUseCount(s) : IOSurfaceDecrementUseCount(s);
      out << "ok " << IOSurfaceGetUseCount(s);
    } else if (cmd == "fill") {
      int byte = 0;
      in >> byte;
      IOSurfaceLock(s, 0, nullptr);
      auto* base = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(s));
      for (size_t y = 0; y < IOSurfaceGetHeight(s); ++y)
        std::memset(base + y * IOSurfaceGetBytesPerRow(s), byte,
                    IOSurfaceGetWidth(s) * IOSurfaceGetBytesPerElement(s));
      IOSurfaceUnlock(s, 0, nullptr);
      out << "ok";
    } else if (cmd == "release") {
      IOSurfaceRelease(s);
      slots[slot] = nullptr;
      out << "ok";
    } else {
      out << "unknown";
    }
    if (fd >= 0) close(fd);
    if (!surface_test::SendMsg(sock, out.str())) break;
  }
  for (IOSurfaceRef s : slots) IOSurfaceRelease(s);
  return 0;
}
