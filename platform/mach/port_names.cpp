/*
 * Maps small integer names to file descriptors, each with a reference count, in one process-wide
 * table guarded by a single mutex. Insertion creates a name holding one reference, the retain and
 * mod_refs calls move the count, and the descriptor is closed once the count reaches zero.
 */
#include "platform/mach/port_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

struct Entry {
  int fd;
  uint32_t refs;
};

struct Space {
  std::mutex lock;
  std::unordered_map<mach_port_t, Entry> names;
  mach_port_t next = 0x103;  // low names look like real ones and stay clear of 0
};

Space& TheSpace() {
  static Space* space = new Space;  // never destroyed: names may outlive statics
  return *space;
}

}  // namespace

mach_port_t PortNameInsert(int fd) {
  if (fd < 0) return MACH_PORT_NULL;
  int flags = fcntl(fd, F_GETFD);
  // If F_GETFD fails, the flag is left alone and the descriptor is still inserted.
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return PortNameInsertCloexec(fd);
}

mach_port_t PortNameInsertCloexec(int fd) {
  if (fd < 0) return MACH_PORT_NULL;
  Space& space = TheSpace();
  std::lock_guard<std::mutex> hold(space.lock);
  mach_port_t name;
  do {
    name = space.next++;
    // When next reaches MACH_PORT_DEAD it wraps back to 0x103, and the loop skips any name still
    // in the table.
    if (!MACH_PORT_VALID(space.next)) space.next = 0x103;
  } while (!MACH_PORT_VALID(name) || space.names.count(name));
  space.names.emplace(name, Entry{fd, 1});
  return name;
}

int PortNameFd(mach_port_t name) {
  Space& space = TheSpace();
  std::lock_guard<std::mutex> hold(space.lock);
  auto it = space.names.find(name);
  return it == space.names.end() ? -1 : it->second.fd;
}

int PortNameDupFd(mach_port_t name) {
  Space& space = TheSpace();
  std::lock_guard<std::mutex> hold(space.lock);
  auto it = space.names.find(name);
  // The duplicate is made under the lock, so mach_port_mod_refs cannot close the descriptor
  // between lookup and dup.
  return it == space.names.end() ? -1 : fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0);
}

int PortNameRetainFd(mach_port_t name) {
  Space& space = TheSpace();
  std::lock_guard<std::mutex> hold(space.lock);
  auto it = space.names.find(name);
  // Refusing at UINT32_MAX keeps the count from wrapping to 0.
  if (it == space.names.end() || it->second.refs == UINT32_MAX) return -1;
  ++it->second.refs;
  return it->second.fd;
}

uint32_t PortNameRefs(mach_port_t name) {
  Space& space = TheSpace();
  std::lock_guard<std::mutex> hold(space.lock);
  auto it = space.names.find(name);
  return it == space.names.end() ? 0 : it->second.refs;
}

kern_return_t mach_port_mod_refs(mach_port_t name, int delta) {
  if (!MACH_PORT_VALID(name)) return KERN_SUCCESS;
  int closing = -1;
  {
    Space& space = TheSpace();
    std::lock_guard<std::mutex> hold(space.lock);
    auto it = space.names.find(name);
    if (it == space.names.end()) return KERN_INVALID_NAME;
    // The sum is widened to 64 bits, so refs 1 with delta -2 gives -1 and is rejected rather than
    // wrapping.
    int64_t refs = int64_t{it->second.refs} + delta;
    if (refs < 0 || refs > UINT32_MAX) return KERN_INVALID_VALUE;
    if (refs == 0) {
      closing = it->second.fd;
      space.names.erase(it);
    } else {
      it->second.refs = static_cast<uint32_t>(refs);
    }
  }
  // The descriptor is closed after the lock is released, once its entry is already erased.
  if (closing >= 0) close(closing);
  return KERN_SUCCESS;
}

kern_return_t mach_port_deallocate(mach_port_t name) {
  return mach_port_mod_refs(name, -1);
}

}  // namespace platform
