/*
 * Tests for the surface API: row layout and refused geometry at creation, lock seed and use count,
 * sharing through a Mach port name and through a second process started by surface_test::Peer,
 * per-process hold slots, and lookup of crafted memfds. Several tests reach the shared header by
 * stepping kSurfaceHeaderSize bytes back from the base address and write SurfaceHold slots by
 * hand, which stands in for other processes whose keys are live, ended or reused. Leak checks
 * compare counts of open descriptors and memfd mappings taken before and after a test.
 */
#include "platform/surface/surface.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/surface/surface_header.h"
#include "platform/surface/tests/test_peer.h"

using namespace platform;

namespace {

// Counts entries of /proc/self/fd other than "." and "..", so a test can show that lookups and
// releases leave no descriptor behind.
int CountOpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Counts lines of /proc/self/maps that name a memfd; a mapping left behind by a refused lookup
// would raise the count.
int CountMemfdMappings() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find("/memfd:") != std::string::npos) ++n;
  return n;
}

// Writes every byte of every row, padding included, as seed + 7y + x truncated to a byte (seed 3,
// row 1, byte 2 gives 12), so rows differ and checksums taken through two handles compare real
// content.
void FillRows(IOSurfaceRef s, uint8_t seed) {
  auto* base = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(s));
  for (size_t y = 0; y < IOSurfaceGetHeight(s); ++y)
    for (size_t x = 0; x < IOSurfaceGetBytesPerRow(s); ++x)
      base[y * IOSurfaceGetBytesPerRow(s) + x] = uint8_t(seed + y * 7 + x);
}

TEST(Surface, CreateLaysOutRows) {
  struct Case {
    int32_t w, h;
    OSType format;
    int32_t bpe;
    size_t align, bytesPerRow;
  };
  // Expected bytesPerRow is width times bytes per element rounded up to the alignment: 17 x 4 = 68
  // becomes 80 at alignment 16, a single 4-byte pixel becomes a full 64-byte row, and 1920 x 4 =
  // 7680 is already a multiple of 64.
  const Case cases[] = {
      {1920, 1080, kCVPixelFormatType_32BGRA, 4, 64, 7680},
      {1, 1, kCVPixelFormatType_30RGBLEPackedWideGamut, 4, 64, 64},
      {17, 3, kCVPixelFormatType_32BGRA, 4, 16, 80},
      {8192, 8192, kCVPixelFormatType_30RGBLEPackedWideGamut, 4, 64, 32768},
      {kIOSurfaceMaxDimension, 2, FourCC("L008"), 1, 1, kIOSurfaceMaxDimension},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    IOSurfaceRef s = IOSurfaceCreate(c.w, c.h, c.format, c.bpe, c.align);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(IOSurfaceGetWidth(s), size_t(c.w));
    EXPECT_EQ(IOSurfaceGetHeight(s), size_t(c.h));
    EXPECT_EQ(IOSurfaceGetPixelFormat(s), c.format);
    EXPECT_EQ(IOSurfaceGetBytesPerElement(s), size_t(c.bpe));
    EXPECT_EQ(IOSurfaceGetBytesPerRow(s), c.bytesPerRow);
    EXPECT_GE(IOSurfaceGetAllocSize(s), c.bytesPerRow * size_t(c.h));
    // The id is the memfd's inode number, so a created surface never reports 0 here.
    EXPECT_NE(IOSurfaceGetID(s), 0u);
    EXPECT_FALSE(IOSurfaceIsInUse(s));
    // The last byte of the pixel area is mapped and writable.
    static_cast<uint8_t*>(IOSurfaceGetBaseAddress(s))[IOSurfaceGetAllocSize(s) - 1] = 0xa5;
    IOSurfaceRelease(s);
  }
  // The expected constants show the first character landing in the high byte.
  EXPECT_EQ(FourCC("BGRA"), 0x42475241u);
  EXPECT_EQ(kCVPixelFormatType_30RGBLEPackedWideGamut, 0x6c313072u);
}

TEST(Surface, CreateRefusesBadGeometry) {
  struct Case {
    int32_t w, h, bpe;
    size_t align;
  };
  // Each case breaks one rule: a zero or negative dimension, a dimension above 16384, zero bytes
  // per element or more than 16, an alignment of 0, or one that is not a power of two (48).
  const Case cases[] = {{0, 10, 4, 64},    {10, 0, 4, 64},
                        {-1, 10, 4, 64},   {10, 10, 0, 64},
                        {10, 10, 17, 64},  {16385, 1, 4, 64},
                        {1, 16385, 4, 64}, {10, 10, 4, 0},
                        {10, 10, 4, 48},   {10, 10, 4, size_t(2) << 20}};  // last: row beyond the 1 MiB limit
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bpe " << c.bpe << " align " << c.align);
    EXPECT_EQ(IOSurfaceCreate(c.w, c.h, kCVPixelFormatType_32BGRA, c.bpe, c.align), nullptr);
  }
}

TEST(Surface, LockSeedAndUseCount) {
  IOSurfaceRef s = IOSurfaceCreate(4, 4, kCVPixelFormatType_32BGRA, 4);
  ASSERT_NE(s, nullptr);
  // Preset to 99 so the read-only lock must overwrite it with the current seed, 0.
  uint32_t seed = 99;
  // Unlocking a surface that is not locked reports kIOReturnNotLocked rather than succeeding.
  EXPECT_EQ(IOSurfaceUnlock(s, 0, nullptr), kIOReturnNotLocked);
  EXPECT_EQ(IOSurfaceLock(s, kIOSurfaceLockReadOnly, &seed), kIOReturnSuccess);
  EXPECT_EQ(seed, 0u);
  EXPECT_EQ(IOSurfaceUnlock(s, kIOSurfaceLockReadOnly, &seed), kIOReturnSuccess);
  // Only a lock without kIOSurfaceLockReadOnly bumps the seed, and the bumped value is the one
  // reported: 0 becomes 1.
  EXPECT_EQ(IOSurfaceLock(s, 0, &seed), kIOReturnSuccess);
  EXPECT_EQ(seed, 1u);
  EXPECT_EQ(IOSurfaceUnlock(s, 0, nullptr), kIOReturnSuccess);
  EXPECT_EQ(IOSurfaceGetSeed(s), 1u);

  IOSurfaceDecrementUseCount(s);  // stays at 0
  EXPECT_EQ(IOSurfaceGetUseCount(s), 0);
  IOSurfaceIncrementUseCount(s);
  IOSurfaceIncrementUseCount(s);
  EXPECT_EQ(IOSurfaceGetUseCount(s), 2);
  IOSurfaceDecrementUseCount(s);
  EXPECT_TRUE(IOSurfaceIsInUse(s));
  IOSurfaceDecrementUseCount(s);
  EXPECT_FALSE(IOSurfaceIsInUse(s));
  IOSurfaceRelease(s);
}

TEST(Surface, MachPortLookupSharesPixelsAndCounters) {
  const int fdsBefore = CountOpenFds();
  IOSurfaceRef s = IOSurfaceCreate(33, 9, kCVPixelFormatType_30RGBLEPackedWideGamut, 4);
  ASSERT_NE(s, nullptr);
  FillRows(s, 3);
  mach_port_t port = IOSurfaceCreateMachPort(s);
  ASSERT_TRUE(MACH_PORT_VALID(port));
  // The fresh port name carries exactly one reference, the send right handed to the caller.
  EXPECT_EQ(PortNameRefs(port), 1u);

  IOSurfaceRef t = IOSurfaceLookupFromMachPort(port);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(PortNameRefs(port), 1u);  // the right is not consumed
  // A distinct handle with its own mapping, yet the same ID, since both map the same memfd inode.
  EXPECT_NE(t, s);
  EXPECT_EQ(IOSurfaceGetID(t), IOSurfaceGetID(s));
  EXPECT_EQ(IOSurfaceGetWidth(t), 33u);
  EXPECT_EQ(IOSurfaceGetHeight(t), 9u);
  EXPECT_EQ(IOSurfaceGetPixelFormat(t), kCVPixelFormatType_30RGBLEPackedWideGamut);
  EXPECT_EQ(IOSurfaceGetBytesPerRow(t), IOSurfaceGetBytesPerRow(s));
  EXPECT_EQ(surface_test::Checksum(t), surface_test::Checksum(s));

  IOSurfaceIncrementUseCount(t);
  // Use count and seed live in the shared header, so changes made through t show through s; the
  // seed reads 1 because this is the first writing lock (FillRows does not lock).
  EXPECT_EQ(IOSurfaceGetUseCount(s), 1);
  IOSurfaceLock(t, 0, nullptr);
  EXPECT_EQ(IOSurfaceGetSeed(s), 1u);
  IOSurfaceUnlock(t, 0, nullptr);

  EXPECT_EQ(mach_port_deallocate(port), KERN_SUCCESS);
  // Once the name is deallocated it no longer resolves; the null and dead names resolve to nothing
  // too.
  EXPECT_EQ(IOSurfaceLookupFromMachPort(port), nullptr);
  EXPECT_EQ(IOSurfaceLookupFromMachPort(MACH_PORT_NULL), nullptr);
  EXPECT_EQ(IOSurfaceLookupFromMachPort(MACH_PORT_DEAD), nullptr);

  // The looked-up surface outlives the creator's reference.
  IOSurfaceRelease(s);
  // Lowered before the last release so the shared count ends at 0.
  IOSurfaceDecrementUseCount(t);
  // Reading t's pixels after s is released shows t's mapping stays valid on its own.
  EXPECT_EQ(surface_test::Checksum(t), surface_test::Checksum(t));
  IOSurfaceRelease(IOSurfaceRetain(t));
  IOSurfaceRelease(t);
  // Equal counts show that the port's duplicate and both handles' descriptors were all closed.
  EXPECT_EQ(CountOpenFds(), fdsBefore);
}

TEST(Surface, AnotherProcessSeesPixelsAndRaisesUseCount) {
  IOSurfaceRef s = IOSurfaceCreate(640, 360, kCVPixelFormatType_32BGRA, 4);
  ASSERT_NE(s, nullptr);
  FillRows(s, 11);
  surface_test::Peer peer(SURFACE_PEER);
  ASSERT_TRUE(peer.running());

  const int fd = IOSurfaceCopyFd(s);
  ASSERT_GE(fd, 0);
  // The peer receives its own descriptor with the message, so the local copy can be closed
  // straight away.
  std::istringstream reply(peer.Call("lookup", fd));
  close(fd);
  std::string ok;
  size_t slot, w, h;
  OSType format;
  uint64_t sum;
  reply >> ok >> slot >> w >> h >> format >> sum;
  ASSERT_EQ(ok, "ok");
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 360u);
  EXPECT_EQ(format, kCVPixelFormatType_32BGRA);
  EXPECT_EQ(sum, surface_test::Checksum(s));

  // The peer's reply is the total over both processes: its hold makes 1, ours makes 2, its second
  // hold makes 3.
  EXPECT_EQ(peer.Call("hold " + std::to_string(slot)), "ok 1");
  EXPECT_EQ(IOSurfaceGetUseCount(s), 1);
  IOSurfaceIncrementUseCount(s);
  EXPECT_EQ(peer.Call("hold " + std::to_string(slot)), "ok 3");

  // Pixels written there are seen here, and the write bumped the seed.
  EXPECT_EQ(peer.Call("fill " + std::to_string(slot) + " 200"), "ok");
  const auto* base = static_cast<const uint8_t*>(IOSurfaceGetBaseAddress(s));
  EXPECT_EQ(base[0], 200);
  // The last pixel byte of the last row: row 359 at offset 640 x 4 - 1 = 2559; fill writes only
  // width times bytes per element of each row.
  EXPECT_EQ(base[359 * IOSurfaceGetBytesPerRow(s) + 640 * 4 - 1], 200);
  // The peer's writing lock was the first one on this surface, so the seed went from 0 to 1.
  EXPECT_EQ(IOSurfaceGetSeed(s), 1u);

  // Counting down: 3, then 2 and 1 from the peer, then 0 after our own drop.
  EXPECT_EQ(peer.Call("drop " + std::to_string(slot)), "ok 2");
  EXPECT_EQ(peer.Call("drop " + std::to_string(slot)), "ok 1");
  IOSurfaceDecrementUseCount(s);
  EXPECT_FALSE(IOSurfaceIsInUse(s));
  EXPECT_EQ(peer.Call("release " + std::to_string(slot)), "ok");
  IOSurfaceRelease(s);
}

// The header page sits directly before the first pixel row, so it is reached by stepping back
// kSurfaceHeaderSize bytes through this process's mapping.
SurfaceHeader* HeaderOf(IOSurfaceRef s) {
  return reinterpret_cast<SurfaceHeader*>(static_cast<uint8_t*>(IOSurfaceGetBaseAddress(s)) -
                                          kSurfaceHeaderSize);
}

// The holder key of a running process, from its /proc entry.
uint64_t KeyOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name in parentheses may contain spaces, so parsing starts two characters after the
  // last ')', at field 3; reading fields 3 to 22 leaves the start time in `field`.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return SurfaceHolderKey(uint32_t(pid), std::stoull(field));
}

// The inode of this process's pid namespace, truncated to 32 bits as pidNamespace stores it.
uint32_t OwnPidNamespace() {
  struct stat st {};
  stat("/proc/self/ns/pid", &st);
  return uint32_t(st.st_ino);
}

// A pid whose process has ended and been collected.
pid_t EndedPid() {
  // The child exits at once and waitpid collects it, so the returned pid no longer names a running
  // process.
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status;
  waitpid(pid, &status, 0);
  return pid;
}

// Counts slots whose key carries this pid, whatever the start time; SurfaceHolderPid masks off the
// freeing bit, so slots being freed count too.
int SlotsOf(IOSurfaceRef s, pid_t pid) {
  int n = 0;
  for (const SurfaceHold& h : HeaderOf(s)->holds)
    n += h.holder != 0 && SurfaceHolderPid(h.holder) == uint32_t(pid);
  return n;
}

TEST(Surface, HoldsOfAProcessThatEndedStopCounting) {
  // Killed and collected, or killed and still a zombie: either way its holds
  // are gone once anyone reads the count.
  for (const bool reap : {true, false}) {
    SCOPED_TRACE(reap ? "collected" : "zombie");
    IOSurfaceRef s = IOSurfaceCreate(64, 32, kCVPixelFormatType_32BGRA, 4);
    ASSERT_NE(s, nullptr);
    surface_test::Peer peer(SURFACE_PEER);
    ASSERT_TRUE(peer.running());
    const int fd = IOSurfaceCopyFd(s);
    const std::string reply = peer.Call("lookup", fd);
    close(fd);
    ASSERT_EQ(reply.rfind("ok 0 ", 0), 0u) << reply;
    EXPECT_EQ(peer.Call("hold 0"), "ok 1");
    EXPECT_EQ(peer.Call("hold 0"), "ok 2");
    // Two holds from the peer plus one of ours make 3.
    IOSurfaceIncrementUseCount(s);
    EXPECT_EQ(IOSurfaceGetUseCount(s), 3);
    const pid_t pid = peer.pid();
    // Both of the peer's holds share its single slot.
    EXPECT_EQ(SlotsOf(s, pid), 1);

    // `reap` chooses whether the peer is collected or left a zombie, matching the trace name.
    peer.Kill(reap);
    const auto killed = std::chrono::steady_clock::now();
    // The peer's end is observed only when some read of the count finds its slot, so the loop
    // polls for up to 2 seconds and the test then requires it to have taken under 1.
    while (IOSurfaceGetUseCount(s) != 1 &&
           std::chrono::steady_clock::now() - killed < std::chrono::seconds(2))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto took = std::chrono::steady_clock::now() - killed;
    EXPECT_EQ(IOSurfaceGetUseCount(s), 1);
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(SlotsOf(s, pid), 0);  // its slot is free for others
    IOSurfaceDecrementUseCount(s);
    EXPECT_FALSE(IOSurfaceIsInUse(s));
    EXPECT_EQ(SlotsOf(s, getpid()), 0);  // a process holding nothing keeps no slot
    IOSurfaceRelease(s);
  }
}

TEST(Surface, SlotsWrittenByOthersAreJudgedByTheirHolder) {
  const pid_t parent = getppid();
  // The test's parent is a process that is surely running, so its key counts as live.
  const uint64_t live = KeyOf(parent);
  const uint64_t ended = SurfaceHolderKey(uint32_t(EndedPid()), 12345);
  // Same pid as the live parent but a later start time, as when a pid is handed to a new process.
  const uint64_t reused = SurfaceHolderKey(uint32_t(parent), SurfaceHolderStart(live) + 1);
  const uint32_t ns = OwnPidNamespace();
  struct Case {
    const char* name;
    uint64_t holder;
    int32_t count;
    uint32_t pidNamespace;
    bool counted, kept;
  };
  const Case cases[] = {
      {"live holder", live, 3, ns, true, true},
      {"live holder, negative count", live, -7, ns, false, true},
      {"pid reused by another process", reused, 5, ns, false, false},
      {"ended process", ended, 11, ns, false, false},
      {"ended process in another pid namespace", ended, 2, ns + 1, true, true},
      {"freeing by a process that ended", ended | kSurfaceHoldFreeing, 13, ns, false, false},
      {"freeing by a live process", live | kSurfaceHoldFreeing, 17, ns, false, true},
      {"pid 0", SurfaceHolderKey(0, 1), 19, ns, false, false},
  };
  IOSurfaceRef s = IOSurfaceCreate(8, 8, kCVPixelFormatType_32BGRA, 4);
  ASSERT_NE(s, nullptr);
  SurfaceHeader* h = HeaderOf(s);
  int32_t expected = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Slots are written straight into the shared header, as other processes would have left them;
    // only "live holder" and the other-namespace slot count, giving 3 + 2 = 5.
    h->holds[i] = SurfaceHold{cases[i].holder, cases[i].count, cases[i].pidNamespace};
    if (cases[i].counted) expected += cases[i].count;
  }
  EXPECT_EQ(IOSurfaceGetUseCount(s), expected);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(h->holds[i].holder, cases[i].kept ? cases[i].holder : 0u);
  }
  // Freeing stale slots on the first read changes nothing counted, so a second read gives the same
  // total.
  EXPECT_EQ(IOSurfaceGetUseCount(s), expected);  // the same when read again

  // Counts that would overflow are clamped.
  h->holds[0].count = INT32_MAX;
  h->holds[4].count = INT32_MAX;
  // INT32_MAX plus INT32_MAX from the two counted slots clamps to INT32_MAX instead of wrapping.
  EXPECT_EQ(IOSurfaceGetUseCount(s), INT32_MAX);
  IOSurfaceRelease(s);
}

TEST(Surface, HoldsFindARoomWhenEverySlotIsTaken) {
  const uint64_t live = KeyOf(getppid());
  const uint64_t ended = SurfaceHolderKey(uint32_t(EndedPid()), 12345);
  const uint32_t ns = OwnPidNamespace();
  IOSurfaceRef s = IOSurfaceCreate(8, 8, kCVPixelFormatType_32BGRA, 4);
  ASSERT_NE(s, nullptr);
  SurfaceHeader* h = HeaderOf(s);

  // Every slot held by live processes: ours go to the shared count.
  for (SurfaceHold& slot : h->holds) slot = SurfaceHold{live, 1, ns};
  IOSurfaceIncrementUseCount(s);
  EXPECT_EQ(h->useCount, 1);
  EXPECT_EQ(IOSurfaceGetUseCount(s), int32_t(kSurfaceHoldSlots) + 1);
  IOSurfaceDecrementUseCount(s);
  EXPECT_EQ(h->useCount, 0);

  // Every slot left by ended processes, none of them holding now: a hold
  // frees them and takes one.
  for (SurfaceHold& slot : h->holds) slot = SurfaceHold{ended, 0, ns};
  IOSurfaceIncrementUseCount(s);
  EXPECT_EQ(h->useCount, 0);
  EXPECT_EQ(SlotsOf(s, getpid()), 1);
  EXPECT_EQ(IOSurfaceGetUseCount(s), 1);
  IOSurfaceDecrementUseCount(s);
  EXPECT_EQ(IOSurfaceGetUseCount(s), 0);
  IOSurfaceRelease(s);
}

TEST(Surface, ThreadsOfOneProcessShareItsSlot) {
  IOSurfaceRef s = IOSurfaceCreate(8, 8, kCVPixelFormatType_32BGRA, 4);
  ASSERT_NE(s, nullptr);
  // Holds made through either handle of this process land in the same per-process slot.
  IOSurfaceRef t = IOSurfaceLookupFromFd(IOSurfaceCopyFd(s));  // a second handle, as a receiver has
  ASSERT_NE(t, nullptr);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      IOSurfaceRef mine = k % 2 ? s : t;
      for (int i = 0; i < 20000; ++i) {
        IOSurfaceIncrementUseCount(mine);
        // Each thread holds while it reads, so a total below 1 means some thread's update was
        // lost.
        if (IOSurfaceGetUseCount(mine) < 1) ADD_FAILURE() << "a hold was lost";
        IOSurfaceDecrementUseCount(mine);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(IOSurfaceGetUseCount(s), 0);
  // After the last hold is dropped this process keeps no slot.
  EXPECT_EQ(SlotsOf(s, getpid()), 0);
  IOSurfaceRelease(t);
  IOSurfaceRelease(s);
}

// A memfd holding `h` (with id set to the file's inode unless told not to),
// `fileSize` bytes long, sealed as asked.
int MakeFile(SurfaceHeader h, off_t fileSize, unsigned seals, bool keepId) {
  int fd = memfd_create("hostile", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  struct stat st {};
  fstat(fd, &st);
  if (!keepId) h.id = uint32_t(st.st_ino);
  if (ftruncate(fd, fileSize) != 0) ADD_FAILURE() << "ftruncate";
  // Writes no more than the file holds, so a file shorter than the header gets a cut-off header.
  const size_t n = std::min<size_t>(sizeof h, size_t(fileSize));
  if (pwrite(fd, &h, n, 0) != ssize_t(n)) ADD_FAILURE() << "pwrite";
  // Seals go on after the size and contents are set; F_SEAL_SHRINK would otherwise block later
  // truncation of the file.
  if (seals && fcntl(fd, F_ADD_SEALS, seals) != 0) ADD_FAILURE() << "seal";
  return fd;
}

TEST(Surface, LookupRefusesHostileFiles) {
  SurfaceHeader good{};
  good.magic = kSurfaceMagic;
  good.version = kSurfaceVersion;
  good.headerSize = kSurfaceHeaderSize;
  good.width = 100;
  good.height = 50;
  good.pixelFormat = kCVPixelFormatType_32BGRA;
  good.bytesPerElement = 4;
  // 100 pixels x 4 bytes = 400 rounded up to 448 at the default alignment of 64; 50 rows give an
  // alloc size of 22400 and a file of 4096 + 22400 = 26496 bytes.
  good.bytesPerRow = 448;
  good.allocSize = 448 * 50;
  const off_t goodSize = kSurfaceHeaderSize + 448 * 50;
  const unsigned sealed = F_SEAL_SHRINK | F_SEAL_GROW;

  struct Case {
    const char* name;
    std::function<void(SurfaceHeader&)> edit;
    off_t fileSize;
    unsigned seals;
    bool accepted;
  };
  const auto keep = [](SurfaceHeader&) {};
  const Case cases[] = {
      {"well-formed", keep, goodSize, sealed, true},
      {"shrink seal alone is enough", keep, goodSize, F_SEAL_SHRINK, true},
      {"not sealed against shrinking", keep, goodSize, F_SEAL_GROW, false},
      {"no seals", keep, goodSize, 0, false},
      {"bad magic", [](SurfaceHeader& h) { h.magic ^= 1; }, goodSize, sealed, false},
      {"older version", [](SurfaceHeader& h) { h.version = kSurfaceVersion - 1; }, goodSize, sealed, false},
      {"newer version", [](SurfaceHeader& h) { h.version = kSurfaceVersion + 1; }, goodSize, sealed, false},
      {"other header size", [](SurfaceHeader& h) { h.headerSize = 64; }, goodSize, sealed, false},
      {"bytes per row too small", [](SurfaceHeader& h) { h.bytesPerRow = 399; }, goodSize, sealed, false},
      {"size beyond the file", keep, goodSize - 1, sealed, false},
      {"alloc size beyond the file", [](SurfaceHeader& h) { h.allocSize += 4096; }, goodSize, sealed, false},
      {"rows beyond the alloc size", [](SurfaceHeader& h) { h.height = 51; }, goodSize, sealed, false},
      {"truncated below the header", keep, 100, sealed, false},
      {"empty file", keep, 0, sealed, false},
      {"zero width", [](SurfaceHeader& h) { h.width = 0; }, goodSize, sealed, false},
      {"zero bytes per element", [](SurfaceHeader& h) { h.bytesPerElement = 0; }, goodSize, sealed, false},
      {"width times bpe overflows 32 bits",
       [](SurfaceHeader& h) {
         // 0x40000001 x 4 wraps in 32 bits to 4, which matches the claimed bytesPerRow, so only an
         // overflow check refuses it.
         h.width = 0x40000001;
         h.bytesPerElement = 4;
         h.bytesPerRow = 4;
       },
       goodSize, sealed, false},
      {"height times bpr overflows",
       [](SurfaceHeader& h) {
         // 0xffffffff x 0xffffffff overflows even in 64 bits, and an alloc size of 0 leaves
         // nothing else to refuse it by.
         h.height = 0xffffffff;
         h.bytesPerRow = 0xffffffff;
         h.allocSize = 0;
       },
       goodSize, sealed, false},
      {"huge alloc size", [](SurfaceHeader& h) { h.allocSize = ~uint64_t(0); }, goodSize, sealed, false},
  };
  const int fdsBefore = CountOpenFds();
  const int mapsBefore = CountMemfdMappings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceHeader h = good;
    c.edit(h);
    const int fd = MakeFile(h, c.fileSize, c.seals, false);
    IOSurfaceRef s = IOSurfaceLookupFromFd(fd);
    EXPECT_EQ(s != nullptr, c.accepted);
    if (s) {
      EXPECT_EQ(IOSurfaceGetWidth(s), 100u);
      EXPECT_EQ(IOSurfaceGetBytesPerRow(s), 448u);
      // The last byte of the claimed pixel area must be mapped and writable.
      static_cast<uint8_t*>(IOSurfaceGetBaseAddress(s))[448 * 50 - 1] = 1;
      // Rewriting the shared header afterwards changes nothing we believe.
      SurfaceHeader lie = h;
      lie.width = 9000;
      ASSERT_EQ(pwrite(fd, &lie, sizeof lie, 0), ssize_t(sizeof lie));
      EXPECT_EQ(IOSurfaceGetWidth(s), 100u);
    }
    // A refused lookup leaves s null, which IOSurfaceRelease ignores.
    IOSurfaceRelease(s);
    close(fd);
  }
  {
    SCOPED_TRACE("id that is not the file's");
    SurfaceHeader h = good;
    h.id = 1;
    // keepId leaves the written id of 1 in place, so it differs from the file's real inode.
    const int fd = MakeFile(h, goodSize, sealed, true);
    EXPECT_EQ(IOSurfaceLookupFromFd(fd), nullptr);
    close(fd);
  }
  {
    SCOPED_TRACE("read-only descriptor: the use count could not be shared");
    const int fd = MakeFile(good, goodSize, sealed, false);
    // Reopened through /proc, it is the same file with the same seals; only the access mode
    // differs.
    const int ro = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(IOSurfaceLookupFromFd(ro), nullptr);
    close(ro);
    close(fd);
  }
  {
    SCOPED_TRACE("not a memfd");
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    EXPECT_EQ(IOSurfaceLookupFromFd(p[0]), nullptr);
    // A negative descriptor is refused as well.
    EXPECT_EQ(IOSurfaceLookupFromFd(-1), nullptr);
    close(p[0]);
    close(p[1]);
  }
  // Every refused or released lookup must have closed its descriptors and dropped its mappings.
  EXPECT_EQ(CountOpenFds(), fdsBefore);
  EXPECT_EQ(CountMemfdMappings(), mapsBefore);
}

}  // namespace
