// Fuzzes the decoding of a received record. Input: byte 0 = number of
// descriptors to attach (low 3 bits, at most 5) and whether credentials came
// (bit 7 clear); then per descriptor a u16 size and a flag byte (bit 0 seal,
// bit 1 a pipe instead of a memfd); the rest is the record.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/mach/wire.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t count = std::min<size_t>(data[0] & 7, 5);
  const bool with_creds = !(data[0] & 0x80);
  size_t at = 1;
  if (size < at + 3 * count) return 0;

  std::vector<int> fds;
  for (size_t i = 0; i < count; ++i, at += 3) {
    const size_t bytes = data[at] | (data[at + 1] << 8);
    const uint8_t flags = data[at + 2];
    int fd;
    if (flags & 2) {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) std::abort();
      close(p[1]);
      fd = p[0];
    } else {
      fd = memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) std::abort();
      if (flags & 1) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_WRITE);
    }
    fds.push_back(fd);
  }
  const std::vector<int> given = fds;

  std::optional<WireCredentials> creds;
  if (with_creds) creds = WireCredentials{getpid(), getuid(), getgid()};
  auto msg = DecodeWire(std::span<const uint8_t>(data + at, size - at), fds, creds, 0x103, 0);
  if (!fds.empty()) std::abort();  // always taken over
  if (msg) {
    auto* base = reinterpret_cast<const uint8_t*>(msg->header());
    mach_msg_header_t h;
    std::memcpy(&h, base, sizeof h);
    if (MachRoundMsg(h.msgh_size) + sizeof(mach_msg_audit_trailer_t) != msg->bytes()) std::abort();
    if (h.msgh_bits & MACH_MSGH_BITS_COMPLEX) {
      uint32_t n;
      std::memcpy(&n, base + 24, 4);
      size_t off = kMachDescriptorsOffset;
      for (uint32_t i = 0; i < n; ++i) {
        if (base[off + 11] == MACH_MSG_OOL_DESCRIPTOR) {
          mach_msg_ool_descriptor_t d;
          std::memcpy(&d, base + off, sizeof d);
          // Every mapped byte must be readable: nothing beyond the file.
          volatile uint8_t sum = 0;
          for (uint32_t k = 0; k < d.size; ++k) sum = sum + reinterpret_cast<const uint8_t*>(d.address)[k];
          off += 16;
        } else {
          off += 12;
        }
      }
      if (off != h.msgh_size) std::abort();
    }
    mach_msg_destroy(msg->header());
  }
  for (int fd : given) {
    if (fcntl(fd, F_GETFD) != -1) std::abort();  // leaked
  }
  return 0;
}
