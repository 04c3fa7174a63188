#include "platform/surface/surface.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/surface/holder.h"
#include "platform/surface/surface_header.h"

namespace platform {

struct IOSurfaceOpaque {
  std::atomic<int32_t> refs{1};
  std::atomic<int32_t> locks{0};
  int fd = -1;
  uint8_t* map = nullptr;
  size_t mapSize = 0;
  // Copies of the header taken when it was checked. The shared page can be
  // rewritten by any process that maps it, so these are what we believe.
  uint32_t width = 0, height = 0, pixelFormat = 0, bytesPerElement = 0, bytesPerRow = 0;
  uint64_t allocSize = 0;
  uint32_t id = 0;

  SurfaceHeader* shared() const { return reinterpret_cast<SurfaceHeader*>(map); }
  std::atomic_ref<int32_t> useCount() const { return std::atomic_ref<int32_t>(shared()->useCount); }
  std::atomic_ref<uint32_t> seed() const { return std::atomic_ref<uint32_t>(shared()->seed); }
};

static_assert(std::atomic_ref<int32_t>::is_always_lock_free &&
                  std::atomic_ref<uint32_t>::is_always_lock_free &&
                  std::atomic_ref<uint64_t>::is_always_lock_free,
              "shared counters must be address-free");

namespace {

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

uint64_t PageRound(uint64_t n) {
  return (n + kSurfaceHeaderSize - 1) & ~uint64_t(kSurfaceHeaderSize - 1);
}

// The geometry rules every surface obeys; overflow-free since each factor is
// bounded first.
bool GeometryValid(uint32_t width, uint32_t height, uint32_t bpe, uint32_t bpr, uint64_t allocSize) {
  if (width == 0 || height == 0 || width > kIOSurfaceMaxDimension || height > kIOSurfaceMaxDimension)
    return false;
  if (bpe == 0 || bpe > kIOSurfaceMaxBytesPerElement) return false;
  if (bpr > kIOSurfaceMaxBytesPerRow || uint64_t(bpr) < uint64_t(width) * bpe) return false;
  return allocSize >= uint64_t(height) * bpr;
}

void Destroy(IOSurfaceOpaque* s) {
  if (s->map) munmap(s->map, s->mapSize);
  if (s->fd >= 0) close(s->fd);
  delete s;
}

}  // namespace

IOSurfaceRef IOSurfaceCreate(int32_t width, int32_t height, OSType pixelFormat, int32_t bytesPerElement,
                             size_t bytesPerRowAlignment) {
  if (width <= 0 || height <= 0 || bytesPerElement <= 0) return nullptr;
  if (bytesPerRowAlignment == 0 || (bytesPerRowAlignment & (bytesPerRowAlignment - 1)) != 0 ||
      bytesPerRowAlignment > kIOSurfaceMaxBytesPerRow)
    return nullptr;
  if (uint32_t(width) > kIOSurfaceMaxDimension || uint32_t(height) > kIOSurfaceMaxDimension ||
      uint32_t(bytesPerElement) > kIOSurfaceMaxBytesPerElement)
    return nullptr;
  const uint64_t bpr = (uint64_t(width) * uint32_t(bytesPerElement) + bytesPerRowAlignment - 1) &
                       ~uint64_t(bytesPerRowAlignment - 1);
  if (bpr > kIOSurfaceMaxBytesPerRow) return nullptr;
  const uint64_t allocSize = PageRound(uint64_t(height) * bpr);
  const uint64_t fileSize = kSurfaceHeaderSize + allocSize;

  auto* s = new (std::nothrow) IOSurfaceOpaque;
  if (!s) return nullptr;
  s->fd = memfd_create("pelko-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  struct stat st {};
  if (s->fd < 0 || ftruncate(s->fd, off_t(fileSize)) != 0 || fcntl(s->fd, F_ADD_SEALS, kSeals) != 0 ||
      fstat(s->fd, &st) != 0) {
    Destroy(s);
    return nullptr;
  }
  void* map = mmap(nullptr, fileSize, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, 0);
  if (map == MAP_FAILED) {
    Destroy(s);
    return nullptr;
  }
  s->map = static_cast<uint8_t*>(map);
  s->mapSize = fileSize;
  s->width = uint32_t(width);
  s->height = uint32_t(height);
  s->pixelFormat = pixelFormat;
  s->bytesPerElement = uint32_t(bytesPerElement);
  s->bytesPerRow = uint32_t(bpr);
  s->allocSize = allocSize;
  s->id = uint32_t(st.st_ino);

  // A fresh memfd reads as zeros, so useCount, seed and every hold slot
  // start at 0.
  SurfaceHeader* h = s->shared();
  h->width = s->width;
  h->height = s->height;
  h->pixelFormat = s->pixelFormat;
  h->bytesPerElement = s->bytesPerElement;
  h->bytesPerRow = s->bytesPerRow;
  h->allocSize = s->allocSize;
  h->id = s->id;
  h->headerSize = kSurfaceHeaderSize;
  h->version = kSurfaceVersion;
  std::atomic_ref<uint32_t>(h->magic).store(kSurfaceMagic, std::memory_order_release);
  return s;
}

namespace {

// Maps a surface from a descriptor that the call owns (closed on failure).
IOSurfaceRef LookupOwnedFd(int fd) {
  if (fd < 0) return nullptr;
  // Nothing in the file is believed until it is checked against the file
  // itself. The shrink seal is what makes the mapping safe: without it the
  // sender could truncate the file under us and every access would SIGBUS.
  auto* s = new (std::nothrow) IOSurfaceOpaque;
  if (!s) {
    close(fd);
    return nullptr;
  }
  s->fd = fd;
  const int seals = fcntl(fd, F_GET_SEALS);
  struct stat st {};
  SurfaceHeader h{};
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < off_t(kSurfaceHeaderSize) || pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h) ||
      h.magic != kSurfaceMagic || h.version != kSurfaceVersion || h.headerSize != kSurfaceHeaderSize ||
      !GeometryValid(h.width, h.height, h.bytesPerElement, h.bytesPerRow, h.allocSize) ||
      h.allocSize > uint64_t(st.st_size) - kSurfaceHeaderSize || h.id != uint32_t(st.st_ino)) {
    Destroy(s);
    return nullptr;
  }
  const size_t mapSize = size_t(kSurfaceHeaderSize + h.allocSize);
  void* map = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    Destroy(s);
    return nullptr;
  }
  s->map = static_cast<uint8_t*>(map);
  s->mapSize = mapSize;
  s->width = h.width;
  s->height = h.height;
  s->pixelFormat = h.pixelFormat;
  s->bytesPerElement = h.bytesPerElement;
  s->bytesPerRow = h.bytesPerRow;
  s->allocSize = h.allocSize;
  s->id = h.id;
  return s;
}

}  // namespace

IOSurfaceRef IOSurfaceLookupFromFd(int fd) {
  return fd < 0 ? nullptr : LookupOwnedFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

mach_port_t IOSurfaceCreateMachPort(IOSurfaceRef surface) {
  return PortNameInsert(IOSurfaceCopyFd(surface));
}

IOSurfaceRef IOSurfaceLookupFromMachPort(mach_port_t port) {
  if (!MACH_PORT_VALID(port)) return nullptr;
  return LookupOwnedFd(PortNameDupFd(port));
}

int IOSurfaceCopyFd(IOSurfaceRef surface) {
  return surface ? fcntl(surface->fd, F_DUPFD_CLOEXEC, 0) : -1;
}

IOSurfaceRef IOSurfaceRetain(IOSurfaceRef surface) {
  if (surface) surface->refs.fetch_add(1, std::memory_order_relaxed);
  return surface;
}

void IOSurfaceRelease(IOSurfaceRef surface) {
  if (surface && surface->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy(surface);
}

size_t IOSurfaceGetWidth(IOSurfaceRef surface) {
  return surface ? surface->width : 0;
}
size_t IOSurfaceGetHeight(IOSurfaceRef surface) {
  return surface ? surface->height : 0;
}
OSType IOSurfaceGetPixelFormat(IOSurfaceRef surface) {
  return surface ? surface->pixelFormat : 0;
}
size_t IOSurfaceGetBytesPerElement(IOSurfaceRef surface) {
  return surface ? surface->bytesPerElement : 0;
}
size_t IOSurfaceGetBytesPerRow(IOSurfaceRef surface) {
  return surface ? surface->bytesPerRow : 0;
}
size_t IOSurfaceGetAllocSize(IOSurfaceRef surface) {
  return surface ? size_t(surface->allocSize) : 0;
}
IOSurfaceID IOSurfaceGetID(IOSurfaceRef surface) {
  return surface ? surface->id : 0;
}
void* IOSurfaceGetBaseAddress(IOSurfaceRef surface) {
  return surface ? surface->map + kSurfaceHeaderSize : nullptr;
}

IOReturn IOSurfaceLock(IOSurfaceRef surface, uint32_t options, uint32_t* seed) {
  if (!surface) return kIOReturnBadArgument;
  surface->locks.fetch_add(1, std::memory_order_acquire);
  uint32_t now;
  if (options & kIOSurfaceLockReadOnly)
    now = surface->seed().load(std::memory_order_acquire);
  else
    now = surface->seed().fetch_add(1, std::memory_order_acq_rel) + 1;
  if (seed) *seed = now;
  return kIOReturnSuccess;
}

IOReturn IOSurfaceUnlock(IOSurfaceRef surface, uint32_t /*options*/, uint32_t* seed) {
  if (!surface) return kIOReturnBadArgument;
  int32_t held = surface->locks.load(std::memory_order_relaxed);
  do {
    if (held <= 0) return kIOReturnNotLocked;
  } while (!surface->locks.compare_exchange_weak(held, held - 1, std::memory_order_release));
  if (seed) *seed = surface->seed().load(std::memory_order_acquire);
  return kIOReturnSuccess;
}

uint32_t IOSurfaceGetSeed(IOSurfaceRef surface) {
  return surface ? surface->seed().load(std::memory_order_acquire) : 0;
}

namespace {

// Who this process is, as a holder. Taken again after a fork.
struct Holder {
  pid_t pid = 0;
  uint64_t key = 0;  // 0: the start time could not be read; holds go to useCount
  uint32_t pidNamespace = 0;
};

uint32_t PidNamespaceOf(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 ? uint32_t(st.st_ino) : 0;
}

// State letter and start time (clock ticks since boot) from /proc/<pid>/stat.
// ENOENT in errno when there is no such process.
bool ReadProcStat(pid_t pid, char* state, uint64_t* start) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[2048];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  const int err = errno;
  close(fd);
  if (n <= 0) {
    errno = n == 0 ? ENOENT : err;  // a process that went away reads empty or ESRCH
    if (errno == ESRCH) errno = ENOENT;
    return false;
  }
  buf[n] = '\0';
  // The command name may hold spaces and parentheses; fields resume after
  // the last ')'. State is field 3, start time field 22.
  const char* p = std::strrchr(buf, ')');
  if (!p || p[1] != ' ') {
    errno = EINVAL;
    return false;
  }
  p += 2;
  *state = *p;
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (!p) {
      errno = EINVAL;
      return false;
    }
    ++p;
  }
  char* end = nullptr;
  *start = std::strtoull(p, &end, 10);
  if (end == p) {
    errno = EINVAL;
    return false;
  }
  return true;
}

std::mutex gHoldMu;  // orders this process's changes to its own slots
Holder gSelf;        // guarded by gHoldMu

Holder Self() {
  std::lock_guard lock(gHoldMu);
  const pid_t pid = getpid();
  if (gSelf.pid != pid) {
    gSelf = Holder{};
    gSelf.pid = pid;
    char state;
    uint64_t start;
    if (ReadProcStat(pid, &state, &start)) gSelf.key = SurfaceHolderKey(uint32_t(pid), start);
    gSelf.pidNamespace = PidNamespaceOf("/proc/self/ns/pid");
  }
  return gSelf;
}

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Holders seen alive lately, so a busy pool does not read /proc for every
// buffer it considers. A holder that died since is noticed within kRecheckNs.
constexpr int64_t kRecheckNs = 100'000'000;
struct SeenAlive {
  uint64_t key = 0;
  int64_t at = 0;
};
std::mutex gSeenMu;
SeenAlive gSeen[16];  // guarded by gSeenMu

// True only when the holder's process has certainly ended: no process with
// its pid, another process under that pid, or a zombie. A holder in another
// pid namespace cannot be judged from here and stays.
bool HolderGone(uint64_t key, uint32_t holderNamespace, const Holder& self) {
  if (holderNamespace != self.pidNamespace) return false;
  const pid_t pid = pid_t(SurfaceHolderPid(key));
  if (pid <= 0) return true;
  const int64_t now = NowNs();
  {
    std::lock_guard lock(gSeenMu);
    for (const SeenAlive& s : gSeen)
      if (s.key == key && now - s.at < kRecheckNs) return false;
  }
  char state = 0;
  uint64_t start = 0;
  if (!ReadProcStat(pid, &state, &start)) return errno == ENOENT;
  if (start != SurfaceHolderStart(key) || state == 'Z' || state == 'X') return true;
  std::lock_guard lock(gSeenMu);
  SeenAlive* slot = &gSeen[0];
  for (SeenAlive& s : gSeen) {
    if (s.key == key) {
      slot = &s;
      break;
    }
    if (s.at < slot->at) slot = &s;
  }
  *slot = SeenAlive{key, now};
  return false;
}

std::atomic_ref<uint64_t> HolderOf(SurfaceHold& h) {
  return std::atomic_ref<uint64_t>(h.holder);
}
std::atomic_ref<int32_t> CountOf(SurfaceHold& h) {
  return std::atomic_ref<int32_t>(h.count);
}
std::atomic_ref<uint32_t> NamespaceOf(SurfaceHold& h) {
  return std::atomic_ref<uint32_t>(h.pidNamespace);
}

// Frees a slot whose holder `key` is gone. Marking it first means only one
// process zeroes the count, and never after a new holder claimed the slot.
void FreeSlot(SurfaceHold& h, uint64_t key, const Holder& self) {
  if (self.key == 0) return;
  uint64_t expected = key;
  if (!HolderOf(h).compare_exchange_strong(expected, self.key | kSurfaceHoldFreeing,
                                           std::memory_order_acq_rel))
    return;
  CountOf(h).store(0, std::memory_order_relaxed);
  HolderOf(h).store(0, std::memory_order_release);
}

// Frees every slot of a process that is gone, held or not.
void FreeGoneSlots(SurfaceHeader* header, const Holder& self) {
  for (SurfaceHold& h : header->holds) {
    const uint64_t key = HolderOf(h).load(std::memory_order_acquire);
    if (key == 0 || key == self.key) continue;
    const uint64_t who = key & ~kSurfaceHoldFreeing;
    if (HolderGone(who, NamespaceOf(h).load(std::memory_order_relaxed), self)) FreeSlot(h, key, self);
  }
}

SurfaceHold* OwnSlot(SurfaceHeader* header, uint64_t key) {
  if (key == 0) return nullptr;
  for (SurfaceHold& h : header->holds)
    if (HolderOf(h).load(std::memory_order_acquire) == key) return &h;
  return nullptr;
}

bool ClaimSlot(SurfaceHeader* header, const Holder& self) {
  for (SurfaceHold& h : header->holds) {
    uint64_t expected = 0;
    if (HolderOf(h).load(std::memory_order_relaxed) == 0 &&
        HolderOf(h).compare_exchange_strong(expected, self.key, std::memory_order_acq_rel)) {
      NamespaceOf(h).store(self.pidNamespace, std::memory_order_relaxed);
      CountOf(h).store(1, std::memory_order_release);
      return true;
    }
  }
  return false;
}

}  // namespace

ProcessHolder ThisProcessHolder() {
  const Holder self = Self();
  return ProcessHolder{self.key, self.pidNamespace};
}

bool ProcessHolderGone(uint64_t key, uint32_t pidNamespace) {
  return HolderGone(key, pidNamespace, Self());
}

void IOSurfaceIncrementUseCount(IOSurfaceRef surface) {
  if (!surface) return;
  const Holder self = Self();
  SurfaceHeader* header = surface->shared();
  std::lock_guard lock(gHoldMu);
  if (SurfaceHold* own = OwnSlot(header, self.key)) {
    CountOf(*own).fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  if (self.key != 0) {
    if (ClaimSlot(header, self)) return;
    FreeGoneSlots(header, self);
    if (ClaimSlot(header, self)) return;
  }
  surface->useCount().fetch_add(1, std::memory_order_acq_rel);
}

void IOSurfaceDecrementUseCount(IOSurfaceRef surface) {
  if (!surface) return;
  const Holder self = Self();
  SurfaceHeader* header = surface->shared();
  std::lock_guard lock(gHoldMu);
  if (SurfaceHold* own = OwnSlot(header, self.key)) {
    const int32_t held = CountOf(*own).load(std::memory_order_relaxed);
    if (held > 1) {
      CountOf(*own).store(held - 1, std::memory_order_release);
      return;
    }
    if (held == 1) {
      CountOf(*own).store(0, std::memory_order_relaxed);
      HolderOf(*own).store(0, std::memory_order_release);
      return;
    }
  }
  auto count = surface->useCount();
  int32_t held = count.load(std::memory_order_relaxed);
  while (held > 0 && !count.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel)) {
  }
}

int32_t IOSurfaceGetUseCount(IOSurfaceRef surface) {
  if (!surface) return 0;
  const Holder self = Self();
  SurfaceHeader* header = surface->shared();
  int64_t total = std::max(surface->useCount().load(std::memory_order_acquire), 0);
  for (SurfaceHold& h : header->holds) {
    const uint64_t key = HolderOf(h).load(std::memory_order_acquire);
    if (key == 0) continue;
    const uint32_t ns = NamespaceOf(h).load(std::memory_order_relaxed);
    if (key & kSurfaceHoldFreeing) {
      // Being freed; taken over when the process freeing it died meanwhile.
      if (HolderGone(key & ~kSurfaceHoldFreeing, ns, self)) FreeSlot(h, key, self);
      continue;
    }
    const int32_t count = CountOf(h).load(std::memory_order_acquire);
    if (count <= 0) continue;
    if (key != self.key && HolderGone(key, ns, self)) {
      FreeSlot(h, key, self);
      continue;
    }
    total += count;
  }
  return int32_t(std::min<int64_t>(total, INT32_MAX));
}

bool IOSurfaceIsInUse(IOSurfaceRef surface) {
  return IOSurfaceGetUseCount(surface) > 0;
}

}  // namespace platform
