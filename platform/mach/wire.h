#pragma once
// The record a port message travels as on a SOCK_SEQPACKET connection, and its
// decoding into Mach layout on the receiving side.
//
// A record is a 16-byte header followed by one 16-byte entry per descriptor;
// each descriptor carries exactly one file descriptor (SCM_RIGHTS) in the same
// order: a port right's descriptor, or a sealed memfd holding out-of-line
// bytes. All fields are little-endian. Nothing in a record is trusted.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/mach/mach_msg.h"

namespace platform {

inline constexpr uint32_t kWireMagic = 0x574d4b50;  // "PKMW"
inline constexpr uint16_t kWireVersion = 1;
inline constexpr size_t kWireHeaderSize = 16;
inline constexpr size_t kWireDescriptorSize = 16;
inline constexpr size_t kWireMaxDescriptors = 64;
// Small out-of-line regions ride in the record itself, after the table (each
// padded to 8 bytes), at most this many bytes in all: a memfd, its seals and
// a mapping cost far more than copying a few bytes.
inline constexpr size_t kWireMaxInline = 4096;
inline constexpr size_t kWireMaxRecord =
    kWireHeaderSize + kWireMaxDescriptors * kWireDescriptorSize + kWireMaxInline;

inline constexpr uint8_t kWirePort = 0;
inline constexpr uint8_t kWireOutOfLine = 1;
// Out-of-line bytes carried in the record; the receiver gets a private copy,
// which no sender can change afterwards (what the seals give a memfd).
inline constexpr uint8_t kWireInline = 2;

// Seals an out-of-line memfd must carry, so the sender can neither change the
// bytes after sending nor shrink the file under the receiver's mapping.
inline constexpr int kWireRequiredSeals = 0x0002 /*F_SEAL_SHRINK*/ | 0x0008 /*F_SEAL_WRITE*/;

struct WireDescriptor {
  uint8_t type;                    // kWirePort, kWireOutOfLine or kWireInline
  uint8_t disposition;             // the sender's disposition, for the record only
  uint64_t size;                   // out-of-line bytes; 0 for a port
  const uint8_t* bytes = nullptr;  // kWireInline: the `size` bytes to carry
};

// The first record on every connection: this header with two descriptors, the
// sender's own /proc/self/maps and /proc/self/auxv, and no table.
inline constexpr uint32_t kHelloMagic = 0x484d4b50;  // "PKMH"
inline constexpr size_t kHelloFds = 2;
std::vector<uint8_t> EncodeHello();
bool IsHello(std::span<const uint8_t> record);

// Header + descriptor table for msgid and the given descriptors.
std::vector<uint8_t> EncodeWire(int32_t msgid, std::span<const WireDescriptor> descriptors);
// The same into `out` (at least kWireMaxRecord bytes, or the record's size);
// returns the record's size, 0 when it does not fit. What a send uses: no
// allocation per message.
size_t EncodeWireInto(int32_t msgid, std::span<const WireDescriptor> descriptors, std::span<uint8_t> out);

// Sender credentials the kernel attached to a record.
struct WireCredentials {
  pid_t pid;
  uid_t uid;
  gid_t gid;
  // The sender's start time and session when the receiving side took them at
  // connection time; otherwise they are read at decoding, when a sender that
  // has exited may already have left its pid to another process.
  bool haveStart = false;
  uint64_t start = 0;
  uint32_t session = 0;
};

// A message rebuilt in Mach layout: header, body, descriptors, audit trailer.
// The memory is the receiver's; the rights and regions inside belong to
// whoever takes the message apart (mach_msg_destroy when nobody does).
class ReceivedMessage {
 public:
  ReceivedMessage() = default;
  ReceivedMessage(ReceivedMessage&& other) noexcept { *this = std::move(other); }
  ReceivedMessage& operator=(ReceivedMessage&& other) noexcept;
  mach_msg_header_t* header() { return reinterpret_cast<mach_msg_header_t*>(words_ ? words_.get() : small_); }
  size_t bytes() const { return bytes_; }

 private:
  friend std::optional<ReceivedMessage> DecodeWire(std::span<const uint8_t>, std::vector<int>&,
                                                   const std::optional<WireCredentials>&, mach_port_t,
                                                   uint32_t);
  // A message with a few descriptors fits here, which spares an allocation
  // per message; larger ones live in words_.
  static constexpr size_t kSmallWords = 32;
  uint64_t small_[kSmallWords];
  std::unique_ptr<uint64_t[]> words_;
  size_t bytes_ = 0;
};

// Decodes one record with the descriptors that came with it (one fd for each
// descriptor that is not inline, in order; each close-on-exec already, as
// MSG_CMSG_CLOEXEC delivers them). Takes ownership of every fd in
// `fds` (the vector is emptied): on success they live on as port names and
// mappings inside the message, on refusal they are all closed. Inline regions
// arrive as private copies that vm_deallocate frees like a mapping.
// Refused: no credentials, a malformed or truncated header, a count that does
// not match the record's length or the number of fds, an unknown type, inline
// bytes beyond kWireMaxInline or not filling the record exactly, an
// out-of-line fd that is not an unshrinkable, write-sealed regular file at
// least as long as its stated size.
std::optional<ReceivedMessage> DecodeWire(std::span<const uint8_t> record, std::vector<int>& fds,
                                          const std::optional<WireCredentials>& creds, mach_port_t local_port,
                                          uint32_t seqno);

// The start time of a process in clock ticks since boot (field 22 of
// /proc/<pid>/stat) and its session; false when the process is gone.
bool ReadProcessStart(pid_t pid, uint64_t* start_ticks, uint32_t* session);

}  // namespace platform
