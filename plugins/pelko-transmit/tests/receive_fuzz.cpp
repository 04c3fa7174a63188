// What a sender controls when a message reaches the listener: the payload of
// every message kind (decoded into the module's own callbacks), and the shape
// of the descriptor list (types, count, sizes, the claimed message size). Port
// names and regions are real, and every one must be gone after the walk.
//
// Input: byte 0 chooses; decoding: byte 1 is the message id, byte 2 bit 0
// gives a surface port, the rest is the payload. Walk: byte 1 the claimed
// descriptor count, then one byte per descriptor (its type, 5 and up is an
// unknown type; for out-of-line memory and port arrays one more byte for the
// size), a last byte that shortens the claimed message size.
#include <obs-module.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "plugins/pelko-transmit/pelko-transmit.h"
#include "plugins/pelko-transmit/tests/mach_message.h"

namespace {

using namespace transmit_test;

void Quiet(int, const char*, va_list, void*) {}

// One surface for the whole run, its port offered to every video message.
platform::IOSurfaceRef g_surface = nullptr;

platform::mach_port_t SurfacePort() {
  static const platform::mach_port_t port = [] {
    base_set_log_handler(Quiet, nullptr);
    g_surface = platform::IOSurfaceCreate(16, 16, platform::kCVPixelFormatType_32BGRA, 4);
    return platform::IOSurfaceCreateMachPort(g_surface);
  }();
  return port;
}

void Decode(const uint8_t* data, size_t size) {
  if (size < 2) return;
  mach_parts parts;
  parts.port = (data[1] & 1) ? SurfacePort() : platform::MACH_PORT_NULL;
  parts.data = size > 2 ? data + 2 : nullptr;
  parts.length = size - 2;
  pelko_mach_decode(&kCallbacks, static_cast<int32_t>(data[0] % 8), parts, 4242);
}

void Walk(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const uint32_t claimed = data[0] % 12;
  size_t i = 1;
  std::vector<platform::mach_port_t> ports;
  std::vector<void*> regions;
  MachMessage m(2);
  for (uint32_t k = 0; k < 10 && i < size; ++k) {
    const uint8_t type = data[i++] % 6;
    const uint32_t extent = i < size ? data[i] : 0;
    switch (type) {
      case 0:
        m.Port(ports.emplace_back(NewPort()));
        break;
      case 1:
      case 3:
        ++i;
        m.Ool(regions.emplace_back(NewRegion({}, extent + 1)), extent + 1, type);
        break;
      case 2: {
        ++i;
        const uint32_t count = extent % 4;
        std::vector<uint8_t> names(4 * count + 1);
        for (uint32_t n = 0; n < count; ++n) {
          const platform::mach_port_t p = ports.emplace_back(NewPort());
          std::memcpy(names.data() + 4 * n, &p, 4);
        }
        m.OolPorts(regions.emplace_back(NewRegion(names)), count);
        break;
      }
      case 4:
        m.Guarded(ports.emplace_back(NewPort()));
        break;
      default:
        m.RawDescriptor(static_cast<uint8_t>(5 + data[i - 1] % 200));
        break;
    }
  }
  m.Count(claimed);
  platform::mach_msg_header_t* header = m.Build();
  if (i < size) header->msgh_size = header->msgh_size > data[i] ? header->msgh_size - data[i] : 0;

  const mach_parts parts = pelko_mach_take_apart(header);
  pelko_mach_release(header, parts);
  // Whatever the walk did not reach (a claimed count below the real one, a
  // size that ends early, an unknown type) is still ours to free here.
  for (platform::mach_port_t p : ports) {
    while (!PortGone(p)) platform::mach_port_deallocate(p);
  }
  for (void* r : regions) {
    if (!RegionGone(r)) munmap(r, 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  SurfacePort();
  if (data[0] & 1) {
    Decode(data + 1, size - 1);
  } else {
    Walk(data + 1, size - 1);
  }
  return 0;
}
