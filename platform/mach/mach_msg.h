#pragma once
// Mach message layout as a receiver sees it on a 64-bit Mac: the 24-byte
// header, the descriptor count at offset 24, descriptors from offset 28 and the
// audit trailer at header + round_up(msgh_size, 4). Descriptors are packed to 4
// bytes, so an out-of-line descriptor's 64-bit address may be misaligned: copy
// descriptors out with memcpy rather than binding references into the buffer.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/mach/port_names.h"

namespace platform {

using mach_msg_bits_t = uint32_t;
using mach_msg_size_t = uint32_t;
using mach_msg_id_t = int32_t;
using mach_msg_type_name_t = uint8_t;
using mach_msg_descriptor_type_t = uint8_t;
using vm_address_t = uint64_t;
using vm_size_t = uint64_t;

inline constexpr mach_msg_bits_t MACH_MSGH_BITS_COMPLEX = 0x80000000u;

inline constexpr mach_msg_descriptor_type_t MACH_MSG_PORT_DESCRIPTOR = 0;
inline constexpr mach_msg_descriptor_type_t MACH_MSG_OOL_DESCRIPTOR = 1;
inline constexpr mach_msg_descriptor_type_t MACH_MSG_OOL_PORTS_DESCRIPTOR = 2;
inline constexpr mach_msg_descriptor_type_t MACH_MSG_OOL_VOLATILE_DESCRIPTOR = 3;
inline constexpr mach_msg_descriptor_type_t MACH_MSG_GUARDED_PORT_DESCRIPTOR = 4;

inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_MOVE_SEND = 17;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_COPY_SEND = 19;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_PORT_SEND = MACH_MSG_TYPE_MOVE_SEND;

inline constexpr uint8_t MACH_MSG_PHYSICAL_COPY = 0;
inline constexpr uint8_t MACH_MSG_VIRTUAL_COPY = 1;

inline constexpr uint32_t MACH_MSG_TRAILER_FORMAT_0 = 0;

#pragma pack(push, 4)

struct mach_msg_header_t {
  mach_msg_bits_t msgh_bits;
  mach_msg_size_t msgh_size;
  mach_port_t msgh_remote_port;
  mach_port_t msgh_local_port;
  mach_port_t msgh_voucher_port;
  mach_msg_id_t msgh_id;
};

struct mach_msg_body_t {
  uint32_t msgh_descriptor_count;
};

// Common prefix of every descriptor: the type is always byte 11.
struct mach_msg_type_descriptor_t {
  uint32_t pad1;
  uint32_t pad2;
  uint8_t pad3[3];
  mach_msg_descriptor_type_t type;
};

struct mach_msg_port_descriptor_t {
  mach_port_t name;
  uint32_t pad1;
  uint16_t pad2;
  mach_msg_type_name_t disposition;
  mach_msg_descriptor_type_t type;
};

struct mach_msg_ool_descriptor_t {
  uint64_t address;
  uint8_t deallocate;
  uint8_t copy;
  uint8_t pad1;
  mach_msg_descriptor_type_t type;
  mach_msg_size_t size;
};

struct mach_msg_ool_ports_descriptor_t {
  uint64_t address;
  uint8_t deallocate;
  uint8_t copy;
  mach_msg_type_name_t disposition;
  mach_msg_descriptor_type_t type;
  uint32_t count;
};

struct mach_msg_guarded_port_descriptor_t {
  uint64_t context;
  uint16_t flags;
  mach_msg_type_name_t disposition;
  mach_msg_descriptor_type_t type;
  mach_port_t name;
};

struct security_token_t {
  uint32_t val[2];  // euid, egid
};

// auid, euid, egid, ruid, rgid, pid, asid, pidversion
struct audit_token_t {
  uint32_t val[8];
};

struct mach_msg_audit_trailer_t {
  uint32_t msgh_trailer_type;
  uint32_t msgh_trailer_size;
  uint32_t msgh_seqno;
  security_token_t msgh_sender;
  audit_token_t msgh_audit;
};

#pragma pack(pop)

static_assert(sizeof(mach_msg_header_t) == 24);
static_assert(sizeof(mach_msg_type_descriptor_t) == 12);
static_assert(sizeof(mach_msg_port_descriptor_t) == 12);
static_assert(sizeof(mach_msg_ool_descriptor_t) == 16);
static_assert(sizeof(mach_msg_ool_ports_descriptor_t) == 16);
static_assert(sizeof(mach_msg_guarded_port_descriptor_t) == 16);
static_assert(sizeof(audit_token_t) == 32);
static_assert(sizeof(mach_msg_audit_trailer_t) == 52);
static_assert(offsetof(mach_msg_audit_trailer_t, msgh_audit) == 20);

inline constexpr size_t kMachDescriptorsOffset = sizeof(mach_msg_header_t) + sizeof(mach_msg_body_t);  // 28

constexpr mach_msg_size_t MachRoundMsg(mach_msg_size_t size) {
  return (size + 3u) & ~3u;
}

inline pid_t audit_token_to_pid(audit_token_t token) {
  return static_cast<pid_t>(token.val[5]);
}
inline int audit_token_to_pidversion(audit_token_t token) {
  return static_cast<int>(token.val[7]);
}
inline uid_t audit_token_to_euid(audit_token_t token) {
  return token.val[1];
}
inline uid_t audit_token_to_ruid(audit_token_t token) {
  return token.val[3];
}
inline gid_t audit_token_to_egid(audit_token_t token) {
  return token.val[2];
}

// The task whose address space vm_deallocate works on; only our own exists.
inline constexpr mach_port_t kMachTaskSelf = 0x203;
inline mach_port_t mach_task_self() {
  return kMachTaskSelf;
}

// Releases a region that arrived out of line (a mapping made by the receive
// path). KERN_INVALID_VALUE for a zero address with a size, another task, or a
// range that cannot be unmapped; a zero size is a no-op.
kern_return_t vm_deallocate(mach_port_t task, vm_address_t address, vm_size_t size);

// Releases every port right and out-of-line region a received message holds,
// for a message nobody takes apart. Walks only what lies within msgh_size.
void mach_msg_destroy(mach_msg_header_t* header);

}  // namespace platform
