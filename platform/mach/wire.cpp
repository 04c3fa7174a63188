/*
 * Turns port messages into flat records and rebuilds received records into Mach layout. A record
 * is a 16-byte header, a 16-byte table entry per descriptor, then inline bytes padded to 8.
 * DecodeWire first validates every entry and pairs fds with non-inline entries in order, then maps
 * memfds and copies inline bytes (the only steps that can fail), and only then writes header,
 * descriptors and audit trailer. Inline copies are malloc'd and their addresses kept in a locked
 * set, so vm_deallocate, which mach_msg_destroy calls for every region, frees them instead of
 * unmapping.
 */
#include "platform/mach/wire.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace platform {
namespace {

// memcpy reads at any byte offset in the record without alignment or aliasing trouble.
template <typename T>
T Load(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
void Store(uint8_t* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

// Clears the vector too, so the caller sees it emptied, as DecodeWire promises on refusal.
void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  fds.clear();
}

// One validated table entry; for inline entries, bytes points into the record, so the record must
// outlive the copy step.
struct Parsed {
  uint8_t type;
  uint64_t size;
  int fd;                // -1 for inline bytes
  const uint8_t* bytes;  // inline bytes in the record
};

// Rounds up to a multiple of 8: 0 → 0, 5 → 8, 8 → 8. DecodeWire checks an inline size against
// kWireMaxInline before padding it.
size_t Padded(uint64_t n) {
  return static_cast<size_t>((n + 7) & ~uint64_t(7));
}

// Private copies of inline regions handed out in messages, so vm_deallocate
// frees them as it unmaps a mapped region.
std::mutex g_copies_lock;
// Addresses of live inline copies; membership is what tells a copy from a mapping in
// vm_deallocate.
std::unordered_set<uintptr_t> g_copies;

// Returns null when malloc fails, which DecodeWire treats as a failed mapping; it is never called
// with size 0.
void* NewCopy(const uint8_t* bytes, size_t size) {
  void* p = std::malloc(size);
  if (!p) return nullptr;
  std::memcpy(p, bytes, size);
  std::lock_guard<std::mutex> hold(g_copies_lock);
  g_copies.insert(reinterpret_cast<uintptr_t>(p));
  return p;
}

// Erasing under the lock before freeing means a second free of the same address finds nothing and
// returns false, sending the caller to munmap.
bool FreeCopy(uintptr_t address) {
  {
    std::lock_guard<std::mutex> hold(g_copies_lock);
    if (!g_copies.erase(address)) return false;
  }
  std::free(reinterpret_cast<void*>(address));
  return true;
}

}  // namespace

// The size is known before writing: one port plus a 5-byte inline region gives 16 + 2·16 + 8 = 56.
// The memset zeroes the reserved header and entry bytes that DecodeWire insists are zero.
size_t EncodeWireInto(int32_t msgid, std::span<const WireDescriptor> descriptors, std::span<uint8_t> out) {
  size_t tail = 0;
  for (const WireDescriptor& d : descriptors) {
    if (d.type == kWireInline) tail += Padded(d.size);
  }
  const size_t size = kWireHeaderSize + descriptors.size() * kWireDescriptorSize + tail;
  if (size > out.size()) return 0;
  uint8_t* o = out.data();
  std::memset(o, 0, size);
  Store<uint32_t>(o, kWireMagic);
  Store<uint16_t>(o + 4, kWireVersion);
  Store<uint16_t>(o + 6, static_cast<uint16_t>(descriptors.size()));
  Store<int32_t>(o + 8, msgid);
  uint8_t* p = o + kWireHeaderSize;
  for (const WireDescriptor& d : descriptors) {
    p[0] = d.type;
    p[1] = d.disposition;
    // Ports carry size 0, which DecodeWire requires of them.
    Store<uint64_t>(p + 8, d.type == kWireOutOfLine || d.type == kWireInline ? d.size : 0);
    p += kWireDescriptorSize;
  }
  uint8_t* bytes = o + kWireHeaderSize + descriptors.size() * kWireDescriptorSize;
  for (const WireDescriptor& d : descriptors) {
    if (d.type != kWireInline) continue;
    // A zero size skips memcpy, so an inline entry may have null bytes; the bytes follow in
    // descriptor order.
    if (d.size) std::memcpy(bytes, d.bytes, d.size);
    bytes += Padded(d.size);
  }
  return size;
}

// The vector is sized exactly, so EncodeWireInto always fits and never returns 0 here.
std::vector<uint8_t> EncodeWire(int32_t msgid, std::span<const WireDescriptor> descriptors) {
  size_t tail = 0;
  for (const WireDescriptor& d : descriptors) {
    if (d.type == kWireInline) tail += Padded(d.size);
  }
  std::vector<uint8_t> out(kWireHeaderSize + descriptors.size() * kWireDescriptorSize + tail, 0);
  EncodeWireInto(msgid, descriptors, out);
  return out;
}

// Takes the heap buffer when the source has one; otherwise copies the inline buffer, at most
// bytes_ of it.
ReceivedMessage& ReceivedMessage::operator=(ReceivedMessage&& other) noexcept {
  if (this == &other) return *this;
  words_ = std::move(other.words_);
  bytes_ = other.bytes_;
  if (!words_) std::memcpy(small_, other.small_, std::min(bytes_, sizeof small_));
  return *this;
}

// Header only: the descriptor-count field holds kHelloFds and msgid and reserved bytes stay zero,
// as IsHello checks.
std::vector<uint8_t> EncodeHello() {
  std::vector<uint8_t> out(kWireHeaderSize, 0);
  Store<uint32_t>(&out[0], kHelloMagic);
  Store<uint16_t>(&out[4], kWireVersion);
  Store<uint16_t>(&out[6], static_cast<uint16_t>(kHelloFds));
  return out;
}

bool IsHello(std::span<const uint8_t> record) {
  if (record.size() != kWireHeaderSize) return false;
  const uint8_t* r = record.data();
  return Load<uint32_t>(r) == kHelloMagic && Load<uint16_t>(r + 4) == kWireVersion &&
         Load<uint16_t>(r + 6) == kHelloFds && Load<uint32_t>(r + 8) == 0 && Load<uint32_t>(r + 12) == 0;
}

// Outputs stay untouched on every false return.
bool ReadProcessStart(pid_t pid, uint64_t* start_ticks, uint32_t* session) {
  if (pid <= 0) return false;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p) return false;
  ++p;
  // p now precedes field 3; session is field 6, start time field 22.
  unsigned long long values[20] = {};
  int field = 3;
  while (*p && field <= 22) {
    while (*p == ' ') ++p;
    const char* start = p;
    while (*p && *p != ' ') ++p;
    if (field >= 4 && p > start) values[field - 3] = std::strtoull(start, nullptr, 10);
    ++field;
  }
  // Fewer than 22 fields means a short or cut-off read.
  if (field <= 22) return false;
  *start_ticks = values[22 - 3];
  *session = static_cast<uint32_t>(values[6 - 3]);
  return true;
}

std::optional<ReceivedMessage> DecodeWire(std::span<const uint8_t> record, std::vector<int>& fds,
                                          const std::optional<WireCredentials>& creds, mach_port_t local_port,
                                          uint32_t seqno) {
  // Every refusal closes all fds, so ownership is taken even when the record is rejected.
  auto refuse = [&fds]() -> std::optional<ReceivedMessage> {
    CloseAll(fds);
    return std::nullopt;
  };
  if (!creds || record.size() < kWireHeaderSize) return refuse();
  const uint8_t* r = record.data();
  // Magic, version and the reserved word at offset 12 must all match.
  if (Load<uint32_t>(r) != kWireMagic || Load<uint16_t>(r + 4) != kWireVersion ||
      Load<uint32_t>(r + 12) != 0) {
    return refuse();
  }
  size_t count = Load<uint16_t>(r + 6);
  int32_t msgid = Load<int32_t>(r + 8);
  // count is capped at 64, so count·16 cannot overflow before the table is checked against the
  // length.
  if (count > kWireMaxDescriptors || record.size() < kWireHeaderSize + count * kWireDescriptorSize) {
    return refuse();
  }

  std::array<Parsed, kWireMaxDescriptors> parsed;
  // body sums Mach descriptor bytes; with_fd is the next unused fd; tail counts inline bytes
  // consumed so far.
  size_t body = 0, with_fd = 0, tail = 0;
  const uint8_t* inline_bytes = r + kWireHeaderSize + count * kWireDescriptorSize;
  const size_t inline_room = record.size() - kWireHeaderSize - count * kWireDescriptorSize;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* d = r + kWireHeaderSize + i * kWireDescriptorSize;
    Parsed& p = parsed[i];
    p.type = d[0];
    p.size = Load<uint64_t>(d + 8);
    p.fd = -1;
    p.bytes = nullptr;
    // Bytes 2–7 of each entry are reserved and must be zero; the disposition byte is not used.
    if (Load<uint16_t>(d + 2) != 0 || Load<uint32_t>(d + 4) != 0) return refuse();
    if (p.type == kWireInline) {
      // Each region and the running total must fit both the room after the table and
      // kWireMaxInline: regions of 5 and 3 bytes consume 16.
      if (p.size > kWireMaxInline || tail + Padded(p.size) > std::min(inline_room, kWireMaxInline)) {
        return refuse();
      }
      p.bytes = inline_bytes + tail;
      tail += Padded(p.size);
      body += sizeof(mach_msg_ool_descriptor_t);
      continue;
    }
    // Non-inline entries consume fds in order; running out refuses.
    if (with_fd >= fds.size()) return refuse();
    p.fd = fds[with_fd++];
    if (p.type == kWirePort) {
      if (p.size != 0) return refuse();
      body += sizeof(mach_msg_port_descriptor_t);
    } else if (p.type == kWireOutOfLine) {
      // The size must fit the 32-bit size field of a Mach descriptor.
      if (p.size > UINT32_MAX) return refuse();
      struct stat st {};
      // A regular, sealed file at least as long as the stated size keeps the mapping from reaching
      // past its end or changing under the receiver.
      if (fstat(p.fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse();
      int seals = fcntl(p.fd, F_GET_SEALS);
      if (seals < 0 || (seals & kWireRequiredSeals) != kWireRequiredSeals) return refuse();
      if (st.st_size < 0 || p.size > static_cast<uint64_t>(st.st_size)) return refuse();
      body += sizeof(mach_msg_ool_descriptor_t);
    } else {
      return refuse();
    }
  }
  // Every fd must be used and the inline bytes must fill the record exactly.
  if (with_fd != fds.size() || tail != inline_room) return refuse();

  // Map every region and copy every inline one first: the only steps that
  // can still fail.
  std::array<void*, kWireMaxDescriptors> maps;  // the first `count` are set below
  // Releases the first upto entries' mappings or copies; skipped entries hold null.
  auto undo = [&](size_t upto) {
    for (size_t j = 0; j < upto; ++j) {
      if (!maps[j]) continue;
      if (parsed[j].type == kWireInline) {
        FreeCopy(reinterpret_cast<uintptr_t>(maps[j]));
      } else {
        munmap(maps[j], parsed[j].size);
      }
    }
  };
  for (size_t i = 0; i < count; ++i) {
    maps[i] = nullptr;
    // Ports and empty regions get no mapping and later get address 0; mmap of length 0 would fail.
    if (parsed[i].type == kWirePort || parsed[i].size == 0) continue;
    void* m = parsed[i].type == kWireInline
                  ? NewCopy(parsed[i].bytes, parsed[i].size)
                  : mmap(nullptr, parsed[i].size, PROT_READ, MAP_SHARED, parsed[i].fd, 0);
    // mmap reports failure as MAP_FAILED, NewCopy as null.
    if (m == MAP_FAILED || !m) {
      undo(i);
      return refuse();
    }
    maps[i] = m;
  }

  const bool complex = count > 0;
  const size_t size = complex ? kMachDescriptorsOffset + body : sizeof(mach_msg_header_t);
  const size_t total = MachRoundMsg(static_cast<mach_msg_size_t>(size)) + sizeof(mach_msg_audit_trailer_t);
  ReceivedMessage msg;
  // Either buffer ends up zeroed: make_unique of an array value-initializes it.
  if (total > sizeof msg.small_) {
    msg.words_ = std::make_unique<uint64_t[]>((total + 7) / 8);
  } else {
    std::memset(msg.small_, 0, total);
  }
  msg.bytes_ = total;
  uint8_t* out = reinterpret_cast<uint8_t*>(msg.header());

  mach_msg_header_t header{};
  header.msgh_bits = complex ? MACH_MSGH_BITS_COMPLEX : 0;
  header.msgh_size = static_cast<mach_msg_size_t>(size);
  // No reply right travels in a record.
  header.msgh_remote_port = MACH_PORT_NULL;
  header.msgh_local_port = local_port;
  header.msgh_voucher_port = MACH_PORT_NULL;
  header.msgh_id = msgid;
  std::memcpy(out, &header, sizeof header);

  if (complex) {
    Store<uint32_t>(out + sizeof(mach_msg_header_t), static_cast<uint32_t>(count));
    uint8_t* p = out + kMachDescriptorsOffset;
    for (size_t i = 0; i < count; ++i) {
      if (parsed[i].type == kWirePort) {
        mach_msg_port_descriptor_t d{};
        // The fd becomes a name that owns it; the disposition is always a send right, whatever the
        // record said.
        d.name = PortNameInsertCloexec(parsed[i].fd);
        d.disposition = MACH_MSG_TYPE_PORT_SEND;
        d.type = MACH_MSG_PORT_DESCRIPTOR;
        std::memcpy(p, &d, sizeof d);
        p += sizeof d;
      } else {
        // The mapping keeps the pages after the fd closes; inline entries have fd -1.
        if (parsed[i].fd >= 0) close(parsed[i].fd);
        mach_msg_ool_descriptor_t d{};
        d.address = reinterpret_cast<uintptr_t>(maps[i]);
        d.copy = parsed[i].type == kWireInline ? MACH_MSG_PHYSICAL_COPY : MACH_MSG_VIRTUAL_COPY;
        d.type = MACH_MSG_OOL_DESCRIPTOR;
        d.size = static_cast<mach_msg_size_t>(parsed[i].size);
        std::memcpy(p, &d, sizeof d);
        p += sizeof d;
      }
    }
  }
  // Ownership of every fd now lives in the message.
  fds.clear();

  uint64_t start = creds->start;
  uint32_t session = creds->session;
  // If the read fails, the values from creds (zero by default) stay.
  if (!creds->haveStart) ReadProcessStart(creds->pid, &start, &session);
  mach_msg_audit_trailer_t trailer{};
  trailer.msgh_trailer_type = MACH_MSG_TRAILER_FORMAT_0;
  trailer.msgh_trailer_size = sizeof trailer;
  trailer.msgh_seqno = seqno;
  trailer.msgh_sender.val[0] = creds->uid;
  trailer.msgh_sender.val[1] = creds->gid;
  // val[5] is the pid, val[6] the session and val[7] the start time cut to 32 bits.
  trailer.msgh_audit.val[0] = creds->uid;  // audit user: the login user
  trailer.msgh_audit.val[1] = creds->uid;
  trailer.msgh_audit.val[2] = creds->gid;
  trailer.msgh_audit.val[3] = creds->uid;
  trailer.msgh_audit.val[4] = creds->gid;
  trailer.msgh_audit.val[5] = static_cast<uint32_t>(creds->pid);
  trailer.msgh_audit.val[6] = session;
  trailer.msgh_audit.val[7] = static_cast<uint32_t>(start);
  // The trailer starts at the rounded message size, which is why total adds its size to the
  // rounded one.
  std::memcpy(out + MachRoundMsg(static_cast<mach_msg_size_t>(size)), &trailer, sizeof trailer);
  return msg;
}

// Only the own task is accepted; size 0 is a successful no-op. A copy's address is freed whatever
// size is given; anything else is unmapped.
kern_return_t vm_deallocate(mach_port_t task, vm_address_t address, vm_size_t size) {
  if (task != kMachTaskSelf) return KERN_INVALID_VALUE;
  if (size == 0) return KERN_SUCCESS;
  if (address == 0) return KERN_INVALID_VALUE;
  if (FreeCopy(address)) return KERN_SUCCESS;
  return munmap(reinterpret_cast<void*>(address), size) == 0 ? KERN_SUCCESS : KERN_INVALID_VALUE;
}

// Releases the remote right, then each descriptor's right or region while it lies within
// msgh_size; an unknown type or truncated entry stops the walk. The local port is left alone.
void mach_msg_destroy(mach_msg_header_t* header) {
  if (!header) return;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(header);
  mach_msg_header_t h;
  std::memcpy(&h, base, sizeof h);
  if (MACH_PORT_VALID(h.msgh_remote_port)) mach_port_deallocate(h.msgh_remote_port);
  if (!(h.msgh_bits & MACH_MSGH_BITS_COMPLEX) || h.msgh_size < kMachDescriptorsOffset) return;
  uint32_t count = Load<uint32_t>(base + sizeof(mach_msg_header_t));
  size_t offset = kMachDescriptorsOffset;
  for (uint32_t i = 0; i < count; ++i) {
    // Port descriptors take 12 bytes; every other kind takes 16, checked below before reading.
    if (offset + sizeof(mach_msg_type_descriptor_t) > h.msgh_size) return;
    uint8_t type = base[offset + 11];
    if (type == MACH_MSG_PORT_DESCRIPTOR) {
      mach_msg_port_descriptor_t d;
      std::memcpy(&d, base + offset, sizeof d);
      mach_port_deallocate(d.name);
      offset += sizeof d;
      continue;
    }
    if (offset + 16 > h.msgh_size) return;
    if (type == MACH_MSG_OOL_DESCRIPTOR || type == MACH_MSG_OOL_VOLATILE_DESCRIPTOR) {
      mach_msg_ool_descriptor_t d;
      std::memcpy(&d, base + offset, sizeof d);
      vm_deallocate(mach_task_self(), d.address, d.size);
    } else if (type == MACH_MSG_OOL_PORTS_DESCRIPTOR) {
      mach_msg_ool_ports_descriptor_t d;
      std::memcpy(&d, base + offset, sizeof d);
      if (d.address) {
        // The array holds 4-byte names, each released before the array itself is freed.
        for (uint32_t k = 0; k < d.count; ++k) {
          mach_port_t name;
          std::memcpy(&name, reinterpret_cast<const uint8_t*>(d.address) + 4ull * k, sizeof name);
          mach_port_deallocate(name);
        }
        vm_deallocate(mach_task_self(), d.address, 4ull * d.count);
      }
    } else if (type == MACH_MSG_GUARDED_PORT_DESCRIPTOR) {
      mach_msg_guarded_port_descriptor_t d;
      std::memcpy(&d, base + offset, sizeof d);
      mach_port_deallocate(d.name);
    } else {
      return;
    }
    offset += 16;
  }
}

}  // namespace platform
