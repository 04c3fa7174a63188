#pragma once
// The process's port namespace. A Mach port name here is a small integer that
// stands for a file descriptor (a connected socket, a surface's memfd, ...),
// with a count of user references like a send right. Thread-safe.
#include <cstdint>

namespace platform {

using mach_port_t = uint32_t;
using mach_port_name_t = mach_port_t;
using kern_return_t = int;

inline constexpr mach_port_t MACH_PORT_NULL = 0;
inline constexpr mach_port_t MACH_PORT_DEAD = ~0u;
constexpr bool MACH_PORT_VALID(mach_port_t name) {
  return name != MACH_PORT_NULL && name != MACH_PORT_DEAD;
}

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_NAME = 15;
inline constexpr kern_return_t KERN_INVALID_RIGHT = 17;
inline constexpr kern_return_t KERN_INVALID_VALUE = 18;

// Takes ownership of fd (it is made close-on-exec) and returns a fresh name
// holding one reference; MACH_PORT_NULL when fd < 0 (nothing is closed then).
mach_port_t PortNameInsert(int fd);
// The same for a descriptor known to be close-on-exec already (one received
// with MSG_CMSG_CLOEXEC), without the two system calls that make sure.
mach_port_t PortNameInsertCloexec(int fd);

// The name's descriptor, borrowed (valid while the caller holds a reference);
// -1 for an unknown name.
int PortNameFd(mach_port_t name);

// A duplicate of the name's descriptor that the caller owns, or -1. Safe
// against another thread dropping the last reference meanwhile.
int PortNameDupFd(mach_port_t name);

// The name's descriptor with one reference taken for the caller, so it stays
// open until the caller's mach_port_deallocate; -1 (nothing taken) for an
// unknown name. Costs no system call, unlike a duplicate.
int PortNameRetainFd(mach_port_t name);

// Current reference count of a name, 0 for an unknown one.
uint32_t PortNameRefs(mach_port_t name);

// Adds delta (may be negative) to the name's references; at zero the name
// goes away and its descriptor is closed. NULL and DEAD names succeed without
// effect, as the kernel treats send rights; an unknown name is
// KERN_INVALID_NAME; dropping below zero is KERN_INVALID_VALUE.
kern_return_t mach_port_mod_refs(mach_port_t name, int delta);

// Drops one reference.
kern_return_t mach_port_deallocate(mach_port_t name);

}  // namespace platform
