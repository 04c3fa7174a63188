/*
 * Exercises the pixel buffer pool end to end: attribute checks on creation, how a buffer reports
 * its surface, lock and seed behaviour, the allocation threshold counting both held buffers and
 * surfaces in use (including by a peer process that maps a surface and is later killed), pool
 * release and flush, allocation failure under a descriptor limit in a forked child, and concurrent
 * takers. The tests assume each live surface holds one open descriptor, so descriptor counts show
 * how many surfaces exist. Take applies a threshold of six throughout, and each test releases
 * every buffer it took before releasing its pool.
 */
#include "platform/cvpool/cvpool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/surface/tests/test_peer.h"

using namespace platform;

namespace {

// Skips the "." and ".." entries; the final subtraction removes the descriptor opened by opendir
// itself, which also appears in the listing.
int CountOpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT only works in void functions; on failure
// the test goes on with a null pool.
CVPixelBufferPoolRef MakePool(int32_t w, int32_t h, OSType format = kCVPixelFormatType_32BGRA) {
  CVPixelBufferAttributes attrs;
  attrs.pixelFormatType = format;
  attrs.width = w;
  attrs.height = h;
  attrs.metalCompatible = true;
  CVPixelBufferPoolRef pool = nullptr;
  EXPECT_EQ(CVPixelBufferPoolCreate(&attrs, &pool), kCVReturnSuccess);
  return pool;
}

// Every threshold count in these tests is six buffers alive at once.
constexpr uint32_t kThreshold = 6;

CVPixelBufferRef Take(CVPixelBufferPoolRef pool, CVReturn expect = kCVReturnSuccess) {
  // Starts non-null so that, on an expected failure, the check below proves the call wrote null
  // rather than leaving the variable alone.
  CVPixelBufferRef b = reinterpret_cast<CVPixelBufferRef>(1);
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, kThreshold, &b), expect);
  if (expect != kCVReturnSuccess) {
    EXPECT_EQ(b, nullptr);
  }
  return b;
}

TEST(CVPool, CreateChecksAttributes) {
  struct Case {
    OSType format;
    int32_t w, h;
    CVReturn result;
  };
  // The first three are accepted; the rest fail on an unknown format, a zero or negative size, or
  // a size past the surface maximum.
  const Case cases[] = {
      {kCVPixelFormatType_32BGRA, 1920, 1080, kCVReturnSuccess},
      {kCVPixelFormatType_30RGBLEPackedWideGamut, 1, 1, kCVReturnSuccess},
      {kCVPixelFormatType_30RGBLEPackedWideGamut, 8192, 8192, kCVReturnSuccess},
      {FourCC("RGBA"), 16, 16, kCVReturnInvalidPixelFormat},
      {kCVPixelFormatType_32BGRA, 0, 16, kCVReturnInvalidSize},
      {kCVPixelFormatType_32BGRA, 16, -1, kCVReturnInvalidSize},
      {kCVPixelFormatType_32BGRA, 16385, 16, kCVReturnInvalidSize},
      {kCVPixelFormatType_32BGRA, 16, 1 << 30, kCVReturnInvalidSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    CVPixelBufferAttributes attrs{c.format, c.w, c.h, true, true};
    // Non-null start again: the check two lines down proves a failed create writes null.
    CVPixelBufferPoolRef pool = reinterpret_cast<CVPixelBufferPoolRef>(1);
    EXPECT_EQ(CVPixelBufferPoolCreate(&attrs, &pool), c.result);
    EXPECT_EQ(pool != nullptr, c.result == kCVReturnSuccess);
    CVPixelBufferPoolRelease(pool);
  }
}

TEST(CVPool, BuffersDescribeTheirSurface) {
  // An odd width makes the row padding visible: 1001 elements of 4 bytes is 4004 bytes per row.
  CVPixelBufferPoolRef pool = MakePool(1001, 7, kCVPixelFormatType_30RGBLEPackedWideGamut);
  CVPixelBufferRef b = Take(pool);
  ASSERT_NE(b, nullptr);
  IOSurfaceRef s = CVPixelBufferGetIOSurface(b);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(CVPixelBufferGetWidth(b), 1001u);
  EXPECT_EQ(CVPixelBufferGetHeight(b), 7u);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(b), kCVPixelFormatType_30RGBLEPackedWideGamut);
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(b), 4032u);  // 4004 rounded up to 64
  EXPECT_EQ(IOSurfaceGetBytesPerElement(s), 4u);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(b), IOSurfaceGetBaseAddress(s));

  EXPECT_EQ(CVPixelBufferLockBaseAddress(b, 0), kCVReturnSuccess);
  std::memset(CVPixelBufferGetBaseAddress(b), 0x5a, CVPixelBufferGetBytesPerRow(b) * 7);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, 0), kCVReturnSuccess);
  // One write lock and unlock moves the seed to 1; the read-only pair below leaves it there.
  EXPECT_EQ(IOSurfaceGetSeed(s), 1u);
  EXPECT_EQ(CVPixelBufferLockBaseAddress(b, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_EQ(IOSurfaceGetSeed(s), 1u);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, 0), kCVReturnError);  // not locked

  // Retain adds a second reference, so both releases are needed to give the buffer back.
  EXPECT_EQ(CVPixelBufferRetain(b), b);
  CVPixelBufferRelease(b);
  CVPixelBufferRelease(b);
  CVPixelBufferPoolRelease(pool);

  // Without IOSurface backing the memory is there but no surface is exposed.
  CVPixelBufferAttributes plain{kCVPixelFormatType_32BGRA, 8, 8, false, false};
  ASSERT_EQ(CVPixelBufferPoolCreate(&plain, &pool), kCVReturnSuccess);
  ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &b), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetIOSurface(b), nullptr);
  EXPECT_NE(CVPixelBufferGetBaseAddress(b), nullptr);
  CVPixelBufferRelease(b);
  CVPixelBufferPoolRelease(pool);
}

// Six takes yield six distinct surfaces; any further take is refused while all six are held.
TEST(CVPool, ThresholdRefusesSeventhUntilOneReturns) {
  CVPixelBufferPoolRef pool = MakePool(64, 32);
  std::vector<CVPixelBufferRef> held;
  std::set<IOSurfaceID> ids;
  for (uint32_t i = 0; i < kThreshold; ++i) {
    held.push_back(Take(pool));
    ASSERT_NE(held.back(), nullptr);
    ids.insert(IOSurfaceGetID(CVPixelBufferGetIOSurface(held.back())));
  }
  EXPECT_EQ(ids.size(), kThreshold);
  Take(pool, kCVReturnWouldExceedAllocationThreshold);
  Take(pool, kCVReturnWouldExceedAllocationThreshold);

  // A holder that took its own reference keeps the buffer alive.
  CVPixelBufferRef third = held[2];
  // The retain and release cancel out, leaving the reference from Take, so the slot stays taken.
  CVPixelBufferRetain(third);
  CVPixelBufferRelease(third);
  Take(pool, kCVReturnWouldExceedAllocationThreshold);

  // Dropping the last reference makes this buffer reusable, and the next take returns the same
  // object.
  CVPixelBufferRelease(third);
  CVPixelBufferRef again = Take(pool);
  EXPECT_EQ(again, third);  // reused, not a new allocation
  Take(pool, kCVReturnWouldExceedAllocationThreshold);

  // Without a threshold the pool grows.
  CVPixelBufferRef extra = nullptr;
  // With no threshold a seventh buffer is made, on a surface unlike the six already seen.
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &extra), kCVReturnSuccess);
  EXPECT_EQ(ids.count(IOSurfaceGetID(CVPixelBufferGetIOSurface(extra))), 0u);
  CVPixelBufferRelease(extra);
  for (CVPixelBufferRef b : held) CVPixelBufferRelease(b);
  CVPixelBufferPoolRelease(pool);
}

TEST(CVPool, SurfaceInUseInAnotherProcessIsNotReused) {
  surface_test::Peer peer(SURFACE_PEER);
  ASSERT_TRUE(peer.running());
  CVPixelBufferPoolRef pool = MakePool(320, 180);
  CVPixelBufferRef a = Take(pool);
  ASSERT_NE(a, nullptr);
  IOSurfaceRef surface = CVPixelBufferGetIOSurface(a);
  CVPixelBufferLockBaseAddress(a, 0);
  // Each byte gets a position-dependent value, so the peer's checksum would catch a wrong or stale
  // mapping.
  for (size_t i = 0; i < CVPixelBufferGetBytesPerRow(a) * 180; ++i)
    static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(a))[i] = uint8_t(i * 31);
  CVPixelBufferUnlockBaseAddress(a, 0);

  // The receiver maps the picture and keeps it, as a receiver that shows it does.
  const int fd = IOSurfaceCopyFd(surface);
  // The reply gives status, slot, width, height, format and checksum, read in that order below.
  std::istringstream reply(peer.Call("lookup", fd));
  close(fd);
  std::string ok, slot;
  size_t w, h;
  OSType format;
  uint64_t sum;
  reply >> ok >> slot >> w >> h >> format >> sum;
  ASSERT_EQ(ok, "ok");
  EXPECT_EQ(sum, surface_test::Checksum(surface));
  // The peer marks the surface in use; its reply carries the use count, now 1.
  ASSERT_EQ(peer.Call("hold " + slot), "ok 1");
  CVPixelBufferRelease(a);  // the sender lets go after the send

  std::vector<CVPixelBufferRef> held;
  // Starts at 1 because `a` still fills one of the six slots: its surface is in use even though no
  // holder remains here.
  for (uint32_t i = 1; i < kThreshold; ++i) {
    held.push_back(Take(pool));
    ASSERT_NE(held.back(), nullptr);
    EXPECT_NE(held.back(), a);
  }
  // Five held here plus the one in use there make six.
  Take(pool, kCVReturnWouldExceedAllocationThreshold);
  CVPixelBufferRelease(held.back());
  held.pop_back();
  // The slot just freed is refilled by the returned buffer, never by `a`.
  EXPECT_NE(held.emplace_back(Take(pool)), a);  // the one just returned, not a

  // The peer lets go and the use count returns to 0, so `a` can be reused once more.
  ASSERT_EQ(peer.Call("drop " + slot), "ok 0");
  CVPixelBufferRelease(held.back());
  held.pop_back();
  // Both are free now; the pool hands back one of them.
  CVPixelBufferRef next = Take(pool);
  ASSERT_NE(next, nullptr);
  held.push_back(next);
  held.push_back(Take(pool));
  // Order of reuse is not fixed, so either of the last two takes may be `a`.
  EXPECT_TRUE(held[held.size() - 1] == a || held[held.size() - 2] == a);
  Take(pool, kCVReturnWouldExceedAllocationThreshold);

  // Frees the peer's mapping before the buffers and the pool go.
  EXPECT_EQ(peer.Call("release " + slot), "ok");
  for (CVPixelBufferRef b : held) CVPixelBufferRelease(b);
  CVPixelBufferPoolRelease(pool);
}

TEST(CVPool, ReceiverKilledWhileHoldingGivesThePoolBackItsBuffers) {
  CVPixelBufferPoolRef pool = MakePool(320, 180);
  auto peer = std::make_unique<surface_test::Peer>(SURFACE_PEER);
  ASSERT_TRUE(peer->running());
  // The receiver keeps four pictures in use (two waiting, one shown, one
  // late), then dies without letting go.
  for (int i = 0; i < 4; ++i) {
    CVPixelBufferRef b = Take(pool);
    ASSERT_NE(b, nullptr);
    const int fd = IOSurfaceCopyFd(CVPixelBufferGetIOSurface(b));
    const std::string reply = peer->Call("lookup", fd);
    close(fd);
    // The reply must begin "ok <i> ", i.e. the peer put the i-th surface in slot i.
    ASSERT_EQ(reply.rfind("ok " + std::to_string(i) + " ", 0), 0u) << reply;
    ASSERT_EQ(peer->Call("hold " + std::to_string(i)), "ok 1");
    CVPixelBufferRelease(b);
  }
  std::vector<CVPixelBufferRef> held;
  // Four surfaces in use by the peer plus these two make six, so the next take is refused.
  for (int i = 0; i < 2; ++i) held.push_back(Take(pool));
  Take(pool, kCVReturnWouldExceedAllocationThreshold);
  for (CVPixelBufferRef b : held) CVPixelBufferRelease(b);
  held.clear();

  // Killing the peer must end its use of all four surfaces without any release message.
  peer->Kill();
  const auto killed = std::chrono::steady_clock::now();
  // Back to six at once, from the same surfaces: nothing new is made.
  const int fds = CountOpenFds();
  // Polls for up to two seconds, sleeping 5 ms after each refusal, until six buffers are held.
  while (held.size() < kThreshold && std::chrono::steady_clock::now() - killed < std::chrono::seconds(2)) {
    CVPixelBufferRef b = nullptr;
    if (CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, kThreshold, &b) == kCVReturnSuccess)
      held.push_back(b);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_EQ(held.size(), kThreshold);
  EXPECT_LT(took, std::chrono::seconds(1));
  // An unchanged descriptor count shows the six came from the surfaces the pool already had, with
  // none newly made.
  EXPECT_EQ(CountOpenFds(), fds);
  Take(pool, kCVReturnWouldExceedAllocationThreshold);
  for (CVPixelBufferRef b : held) CVPixelBufferRelease(b);
  CVPixelBufferPoolRelease(pool);
}

TEST(CVPool, ReleasedPoolLeavesTakenBuffersValid) {
  const int fdsBefore = CountOpenFds();
  CVPixelBufferPoolRef pool = MakePool(128, 64);
  CVPixelBufferRef kept = Take(pool);
  CVPixelBufferRelease(Take(pool));  // one waiting in the pool
  // Two surfaces exist: the one kept here and the one waiting in the pool.
  EXPECT_EQ(CountOpenFds(), fdsBefore + 2);
  CVPixelBufferPoolRelease(pool);
  EXPECT_EQ(CountOpenFds(), fdsBefore + 1);  // the waiting one went with the pool

  // The kept buffer must still be writable, first byte to last, after its pool is gone.
  ASSERT_EQ(CVPixelBufferLockBaseAddress(kept, 0), kCVReturnSuccess);
  auto* px = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(kept));
  px[0] = 1;
  px[CVPixelBufferGetBytesPerRow(kept) * 64 - 1] = 2;
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(kept, 0), kCVReturnSuccess);
  CVPixelBufferRelease(kept);
  // Releasing the last holder frees the final surface.
  EXPECT_EQ(CountOpenFds(), fdsBefore);
}

TEST(CVPool, FlushFreesOnlyReusableBuffers) {
  const int fdsBefore = CountOpenFds();
  CVPixelBufferPoolRef pool = MakePool(16, 16);
  CVPixelBufferRef a = Take(pool), b = Take(pool), c = Take(pool);
  // Raising b's use count stops the flush from freeing b even after its holder lets go.
  IOSurfaceIncrementUseCount(CVPixelBufferGetIOSurface(b));
  IOSurfaceRef bSurface = IOSurfaceRetain(CVPixelBufferGetIOSurface(b));
  CVPixelBufferRelease(a);
  CVPixelBufferRelease(b);
  CVPixelBufferPoolFlush(pool, kCVPixelBufferPoolFlushExcessBuffers);
  // c is held, b is in use: only a is gone (b's surface has one more fd-free ref).
  EXPECT_EQ(CountOpenFds(), fdsBefore + 2);
  // With its use count back to 0 and the extra reference gone, b becomes reusable, and the next
  // flush frees it.
  IOSurfaceDecrementUseCount(bSurface);
  IOSurfaceRelease(bSurface);
  CVPixelBufferPoolFlush(pool, kCVPixelBufferPoolFlushExcessBuffers);
  EXPECT_EQ(CountOpenFds(), fdsBefore + 1);
  CVPixelBufferRelease(c);
  CVPixelBufferPoolRelease(pool);
  EXPECT_EQ(CountOpenFds(), fdsBefore);
}

TEST(CVPool, AllocationFailureIsReported) {
  // In a child: with no descriptor left for the memfd the allocation fails,
  // and succeeds again once the limit is lifted.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CVPixelBufferAttributes attrs{kCVPixelFormatType_32BGRA, 64, 64, true, true};
    CVPixelBufferPoolRef pool = nullptr;
    // Distinct exit codes tell which step failed in the child.
    if (CVPixelBufferPoolCreate(&attrs, &pool) != kCVReturnSuccess) _exit(10);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    // dup returns the lowest free descriptor number; closing it leaves that number free but known.
    const int probe = dup(0);
    close(probe);
    rlimit tight = old;
    tight.rlim_cur = rlim_t(probe);  // the lowest free number is already out of reach
    setrlimit(RLIMIT_NOFILE, &tight);
    CVPixelBufferRef b = nullptr;
    const CVReturn failed = CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, 6, &b);
    // The failure must also write null to the output.
    if (failed != kCVReturnPoolAllocationFailed || b) _exit(11);
    setrlimit(RLIMIT_NOFILE, &old);
    if (CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, 6, &b) != kCVReturnSuccess || !b) _exit(12);
    // The failed attempt left no slot taken: six fit.
    std::vector<CVPixelBufferRef> more;
    for (int i = 0; i < 5; ++i) {
      CVPixelBufferRef m = nullptr;
      if (CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, 6, &m) != kCVReturnSuccess) _exit(13);
      more.push_back(m);
    }
    // _exit skips the exit handlers inherited from the parent; the buffers are left for process
    // exit to reclaim.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CVPool, ConcurrentTakersStayWithinThreshold) {
  const int fdsBefore = CountOpenFds();
  CVPixelBufferPoolRef pool = MakePool(64, 64);
  std::atomic<int> holding{0}, maxHolding{0}, unexpected{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread makes 3000 attempts, holding at most two buffers between attempts.
    threads.emplace_back([&, t] {
      std::vector<CVPixelBufferRef> mine;
      for (int i = 0; i < 3000; ++i) {
        CVPixelBufferRef b = nullptr;
        const CVReturn r = CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, kThreshold, &b);
        if (r == kCVReturnSuccess) {
          // Counted after a successful take and uncounted before each release, so `holding` never
          // exceeds the number of buffers really held, which makes the maximum check below
          // meaningful.
          const int now = holding.fetch_add(1) + 1;
          int seen = maxHolding.load();
          // Raises the maximum only when `now` is higher, retrying if another thread changed it
          // meanwhile.
          while (now > seen && !maxHolding.compare_exchange_weak(seen, now)) {
          }
          static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(b))[t] = uint8_t(i);
          mine.push_back(b);
          taken.fetch_add(1);
        } else if (r != kCVReturnWouldExceedAllocationThreshold) {
          unexpected.fetch_add(1);
        }
        // Hold up to two at a time, letting go of the oldest.
        if (mine.size() > 2 || (r != kCVReturnSuccess && !mine.empty())) {
          holding.fetch_sub(1);
          CVPixelBufferRelease(mine.front());
          mine.erase(mine.begin());
        }
      }
      for (CVPixelBufferRef b : mine) {
        holding.fetch_sub(1);
        CVPixelBufferRelease(b);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0);
  // At least one take in four of the 12000 attempts must succeed.
  EXPECT_GT(taken.load(), 3000);
  EXPECT_LE(maxHolding.load(), int(kThreshold));
  EXPECT_LE(CountOpenFds() - fdsBefore, int(kThreshold));  // never more than six surfaces made
  CVPixelBufferPoolRelease(pool);
  EXPECT_EQ(CountOpenFds(), fdsBefore);
}

}  // namespace
