/*
 * A test builds a message by chaining calls on MachMessage. Each descriptor call appends a
 * fixed-size descriptor to a byte body and bumps a counter. Count and Size replace what the header
 * and body will claim, and Build lays header, count, body and trailer into one buffer that the
 * builder owns. NewPort and NewRegion make the real resources that descriptors name, and PortGone
 * and RegionGone check afterwards whether they were freed. Build can be called again after more
 * calls, but it reallocates the buffer, so a pointer from an earlier Build no longer holds.
 */
#pragma once
// Builds received messages in Mach layout for the listener's tests: header,
// descriptors and audit trailer, with real port names and real mappings so a
// test can tell whether each one was freed.
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mach/mach_msg.h"

namespace transmit_test {

using namespace platform;

// A port name over a fresh eventfd (one reference).
inline mach_port_t NewPort() {
  return PortNameInsert(eventfd(0, EFD_CLOEXEC));
}

inline bool PortGone(mach_port_t name) {
  return PortNameRefs(name) == 0;
}

// An anonymous mapping holding `bytes` (at least one page), as the receive
// path maps out-of-line data.
inline void* NewRegion(const std::vector<uint8_t>& bytes, size_t size = 0) {
  // An explicit size wins; otherwise the length of the bytes is used, or 1 for empty input because
  // mmap rejects a zero length. For example, NewRegion({}) maps one byte, which the kernel rounds
  // up to a page.
  if (size == 0) size = bytes.empty() ? 1 : bytes.size();
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

inline bool RegionGone(const void* p) {
  unsigned char vec;
  // mincore needs a page-aligned start, so the address is rounded down to a 4096 boundary. Only a
  // failure with ENOMEM (nothing mapped there) counts as gone; success or any other error reads as
  // still present.
  const uintptr_t page = reinterpret_cast<uintptr_t>(p) & ~uintptr_t(4095);
  return mincore(reinterpret_cast<void*>(page), 1, &vec) != 0 && errno == ENOMEM;
}

class MachMessage {
 public:
  explicit MachMessage(int32_t id = 0) : id_(id) {}

  MachMessage& Simple() {
    complex_ = false;
    return *this;
  }
  MachMessage& Reply(mach_port_t name) {
    reply_ = name;
    return *this;
  }
  MachMessage& Port(mach_port_t name) {
    mach_msg_port_descriptor_t d{};
    d.name = name;
    // A move-send disposition hands the name's reference to whoever consumes the message; OolPorts
    // and Guarded use the same disposition.
    d.disposition = MACH_MSG_TYPE_MOVE_SEND;
    d.type = MACH_MSG_PORT_DESCRIPTOR;
    Append(&d, sizeof d);
    return *this;
  }
  // The type defaults to plain out-of-line memory, but any type byte can be given so the same
  // layout carries other out-of-line kinds.
  MachMessage& Ool(const void* address, uint32_t size, uint8_t type = MACH_MSG_OOL_DESCRIPTOR) {
    mach_msg_ool_descriptor_t d{};
    d.address = reinterpret_cast<uintptr_t>(address);
    d.size = size;
    d.type = type;
    Append(&d, sizeof d);
    return *this;
  }
  MachMessage& OolPorts(const void* array, uint32_t count) {
    mach_msg_ool_ports_descriptor_t d{};
    d.address = reinterpret_cast<uintptr_t>(array);
    d.count = count;
    d.disposition = MACH_MSG_TYPE_MOVE_SEND;
    d.type = MACH_MSG_OOL_PORTS_DESCRIPTOR;
    Append(&d, sizeof d);
    return *this;
  }
  MachMessage& Guarded(mach_port_t name) {
    mach_msg_guarded_port_descriptor_t d{};
    d.name = name;
    d.disposition = MACH_MSG_TYPE_MOVE_SEND;
    d.type = MACH_MSG_GUARDED_PORT_DESCRIPTOR;
    Append(&d, sizeof d);
    return *this;
  }
  // A 16-byte descriptor of any type byte.
  MachMessage& RawDescriptor(uint8_t type) {
    uint8_t d[16] = {};
    // Byte 11 holds the type; the other fifteen bytes stay zero.
    d[11] = type;
    Append(d, sizeof d);
    return *this;
  }
  // Overrides of what the header and body claim.
  MachMessage& Count(uint32_t count) {
    // Without this override, Build writes the number of descriptors actually appended.
    count_override_ = count;
    has_count_override_ = true;
    return *this;
  }
  // Without this override, the header claims header plus body for a complex message, or the header
  // alone for a simple one.
  MachMessage& Size(uint32_t size) {
    size_override_ = size;
    has_size_override_ = true;
    return *this;
  }
  // The defaults give a full-size audit trailer with pid 0 and version 0.
  MachMessage& Trailer(uint32_t trailer_size, pid_t pid, uint32_t pidversion) {
    trailer_size_ = trailer_size;
    pid_ = pid;
    pidversion_ = pidversion;
    return *this;
  }

  // The message in its own buffer, valid while this builder lives.
  mach_msg_header_t* Build() {
    const uint32_t size = has_size_override_ ? size_override_
                          : complex_         ? static_cast<uint32_t>(kMachDescriptorsOffset + body_.size())
                                             : static_cast<uint32_t>(sizeof(mach_msg_header_t));
    // The buffer covers the larger of the claimed size and the real body, so a Size below the body
    // still leaves every descriptor in memory. For example, an override of 8 with 32 body bytes
    // still sizes the content as offset plus 32.
    const size_t content = std::max<size_t>(size, kMachDescriptorsOffset + body_.size());
    // The size is the rounded content plus the trailer plus 64 spare bytes, counted in 8-byte
    // words, so the buffer is 8-byte aligned and zero-filled.
    buffer_.assign((MachRoundMsg(static_cast<uint32_t>(content)) + sizeof(mach_msg_audit_trailer_t) + 64) / 8,
                   0);
    auto* base = reinterpret_cast<uint8_t*>(buffer_.data());
    mach_msg_header_t h{};
    h.msgh_bits = complex_ ? MACH_MSGH_BITS_COMPLEX : 0;
    h.msgh_size = size;
    h.msgh_remote_port = reply_;
    h.msgh_id = id_;
    std::memcpy(base, &h, sizeof h);
    if (complex_) {
      // The body count sits right after the header. A simple message writes neither count nor
      // body, so descriptors appended before Simple are left out.
      const uint32_t count = has_count_override_ ? count_override_ : descriptors_;
      std::memcpy(base + sizeof h, &count, sizeof count);
      if (!body_.empty()) std::memcpy(base + kMachDescriptorsOffset, body_.data(), body_.size());
    }
    mach_msg_audit_trailer_t t{};
    t.msgh_trailer_size = trailer_size_;
    // The pid goes in audit word 5 and the pid version in word 7.
    t.msgh_audit.val[5] = static_cast<uint32_t>(pid_);
    t.msgh_audit.val[7] = pidversion_;
    // The trailer starts at the rounded claimed size, not after the real body, so a shortened Size
    // moves it.
    std::memcpy(base + MachRoundMsg(size), &t, sizeof t);
    return reinterpret_cast<mach_msg_header_t*>(base);
  }

 private:
  void Append(const void* d, size_t n) {
    const auto* p = static_cast<const uint8_t*>(d);
    body_.insert(body_.end(), p, p + n);
    // Each appended descriptor counts once, whatever its type.
    ++descriptors_;
  }

  int32_t id_;
  bool complex_ = true;
  mach_port_t reply_ = MACH_PORT_NULL;
  std::vector<uint8_t> body_;
  uint32_t descriptors_ = 0;
  uint32_t count_override_ = 0;
  bool has_count_override_ = false;
  uint32_t size_override_ = 0;
  bool has_size_override_ = false;
  uint32_t trailer_size_ = sizeof(mach_msg_audit_trailer_t);
  pid_t pid_ = 0;
  uint32_t pidversion_ = 0;
  std::vector<uint64_t> buffer_;
};

}  // namespace transmit_test
