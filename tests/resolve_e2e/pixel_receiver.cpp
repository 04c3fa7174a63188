/*
 * Reads the pictures a sender posts as Mach messages and works out the digests a test compares
 * them with. handleMachMessage turns each complex Video message into one Picture and appends it
 * under mu_, so Pictures() can copy the list from another thread. Every message then goes on to
 * the fixture. ExpectedBgra draws a clip frame as the surface should hold it, and ExpectedDigest
 * hashes that frame with the same DigestRows.
 */
#include "tests/resolve_e2e/pixel_receiver.h"

#include <cmath>
#include <cstring>

#include "hosts/resolve/bars.h"
#include "platform/clock/clock.h"
#include "platform/mach/mach_msg.h"
#include "platform/surface/surface.h"
#include "transport/protocol.h"

namespace resolve_e2e {

using namespace platform;

// Only the first width * 4 bytes of each row are hashed, so row padding never changes the result.
// For example, a 1920-wide surface with stride 8000 hashes the same as a packed copy with stride
// 7680.
uint64_t DigestRows(const uint8_t* base, size_t bytesPerRow, uint32_t width, uint32_t height) {
  uint64_t hash = 14695981039346656037ull;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = base + size_t(y) * bytesPerRow;
    for (size_t i = 0; i < size_t(width) * 4; ++i) hash = (hash ^ row[i]) * 1099511628211ull;
  }
  return hash;
}

void PixelReceiver::handleMachMessage(void* header) {
  auto* bytes = static_cast<uint8_t*>(header);
  mach_msg_header_t h;
  std::memcpy(&h, bytes, sizeof h);
  // Any other message, or a Video one without descriptors, adds no Picture but still reaches the
  // fixture below.
  if (h.msgh_id == int32_t(pelko::MessageKind::Video) && (h.msgh_bits & MACH_MSGH_BITS_COMPLEX)) {
    Picture p;
    p.arrivedUs = int64_t(UptimeNs() / 1000);
    uint32_t count = 0;
    // The descriptor count is the word right after the header. Each descriptor is read by its type
    // first, and offset then advances by the size of that kind.
    std::memcpy(&count, bytes + sizeof h, sizeof count);
    size_t offset = kMachDescriptorsOffset;
    for (uint32_t i = 0; i < count; ++i) {
      mach_msg_type_descriptor_t type;
      std::memcpy(&type, bytes + offset, sizeof type);
      if (type.type == MACH_MSG_PORT_DESCRIPTOR) {
        mach_msg_port_descriptor_t d;
        std::memcpy(&d, bytes + offset, sizeof d);
        offset += sizeof d;
        // If the port names no surface, or the lock below fails, digest stays 0 while the other
        // fields are still filled.
        if (IOSurfaceRef surface = IOSurfaceLookupFromMachPort(d.name)) {
          // In use while it is read, as Studio keeps it: the sender's pool
          // does not hand it out again meanwhile.
          IOSurfaceIncrementUseCount(surface);
          if (IOSurfaceLock(surface, kIOSurfaceLockReadOnly, nullptr) == kIOReturnSuccess) {
            p.digest = DigestRows(static_cast<const uint8_t*>(IOSurfaceGetBaseAddress(surface)),
                                  IOSurfaceGetBytesPerRow(surface), uint32_t(IOSurfaceGetWidth(surface)),
                                  uint32_t(IOSurfaceGetHeight(surface)));
            IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);
          }
          IOSurfaceDecrementUseCount(surface);
          IOSurfaceRelease(surface);
        }
      } else if (type.type == MACH_MSG_OOL_DESCRIPTOR) {
        mach_msg_ool_descriptor_t d;
        std::memcpy(&d, bytes + offset, sizeof d);
        offset += sizeof d;
        // A payload shorter than VideoPayload is ignored, which leaves width, height, rate, flags
        // and timeUs at 0.
        if (d.address && d.size >= sizeof(pelko::VideoPayload)) {
          const auto* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(d.address));
          p.width = pelko::ReadU32(data, offsetof(pelko::VideoPayload, width));
          p.height = pelko::ReadU32(data, offsetof(pelko::VideoPayload, height));
          p.rateNum = pelko::ReadU32(data, offsetof(pelko::VideoPayload, rateNum));
          p.rateDen = pelko::ReadU32(data, offsetof(pelko::VideoPayload, rateDen));
          p.flags = pelko::ReadU32(data, offsetof(pelko::VideoPayload, flags));
          p.timeUs = pelko::ReadI64(data, offsetof(pelko::VideoPayload, timeUs));
        }
      } else {
        offset += 16;
      }
    }
    // Every Video message yields exactly one Picture, kept in arrival order.
    std::lock_guard<std::mutex> lock(mu_);
    pictures_.push_back(p);
  }
  // The fixture records the message and frees its ports and memory.
  ReceiverFixture::handleMachMessage(header);
}

std::vector<Picture> PixelReceiver::Pictures() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy taken under the lock, so callers can read it while messages keep arriving.
  return pictures_;
}

namespace {

// Clamped to [0, 1], scaled to 0...255, rounded half up.
uint8_t Byte(float v) {
  // The test is written as !(v > 0) so that NaN maps to 0 as well. Example: 0.5 gives floor(127.5
  // + 0.5) = 128.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return uint8_t(std::floor(v * 255.0f + 0.5f));
}

}  // namespace

std::vector<uint8_t> ExpectedBgra(int width, int height, long frame) {
  resolvehost::Frame bars;
  resolvehost::DrawBars(bars, width, height, frame);
  std::vector<uint8_t> out(size_t(width) * size_t(height) * 4);
  for (int y = 0; y < height; ++y) {
    // The clip's last row in memory is the picture's top row.
    const float* in = bars.Row(y);
    // Row y of the clip lands in row height-1-y, so with height 1080 clip row 0 becomes output row
    // 1079.
    uint8_t* px = out.data() + size_t(height - 1 - y) * size_t(width) * 4;
    for (int x = 0; x < width; ++x, in += 4, px += 4) {
      // The clip's RGBA floats are written as B, G, R, A bytes.
      px[0] = Byte(in[2]);
      px[1] = Byte(in[1]);
      px[2] = Byte(in[0]);
      px[3] = Byte(in[3]);
    }
  }
  return out;
}

uint64_t ExpectedDigest(int width, int height, long frame) {
  const std::vector<uint8_t> bgra = ExpectedBgra(width, height, frame);
  // Rows are packed, so bytesPerRow equals width * 4 and the result matches DigestRows over a
  // received surface showing the same pixels.
  return DigestRows(bgra.data(), size_t(width) * 4, uint32_t(width), uint32_t(height));
}

}  // namespace resolve_e2e
