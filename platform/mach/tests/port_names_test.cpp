/*
 * Tests for the port-name table, which turns a file descriptor into a Mach port name with a
 * reference count and closes the descriptor only when that count reaches zero. They trace counts
 * through insert, mod_refs, retain and deallocate, check that special and unknown names are
 * harmless, and insert and drop names from several threads to show that live names never collide.
 */
#include "platform/mach/port_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

using namespace platform;

// F_GETFD fails with -1 once the descriptor is closed, which is how the tests see the table close
// it.
bool FdOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(PortNames, ReferencesKeepTheDescriptorUntilTheLastOneGoes) {
  int fd = memfd_create("port-names", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  mach_port_t name = PortNameInsert(fd);
  ASSERT_TRUE(MACH_PORT_VALID(name));
  EXPECT_EQ(PortNameFd(name), fd);
  EXPECT_EQ(PortNameRefs(name), 1u);

  // Counts go 1 → 3; -4 would take 3 below zero, so it is refused and the count stays 3.
  EXPECT_EQ(mach_port_mod_refs(name, 2), KERN_SUCCESS);
  EXPECT_EQ(mach_port_mod_refs(name, -4), KERN_INVALID_VALUE);  // refused, nothing changes
  EXPECT_EQ(PortNameRefs(name), 3u);
  // 3 → 2, then mod_refs -1 gives 1, so the descriptor must still be open before the last
  // deallocate.
  EXPECT_EQ(mach_port_deallocate(name), KERN_SUCCESS);
  EXPECT_EQ(mach_port_mod_refs(name, -1), KERN_SUCCESS);
  EXPECT_TRUE(FdOpen(fd));
  // Dropping the last reference closes the descriptor and retires the name, so a further
  // deallocate reports KERN_INVALID_NAME.
  EXPECT_EQ(mach_port_deallocate(name), KERN_SUCCESS);
  EXPECT_FALSE(FdOpen(fd));
  EXPECT_EQ(PortNameFd(name), -1);
  EXPECT_EQ(mach_port_deallocate(name), KERN_INVALID_NAME);
}

TEST(PortNames, RetainedDescriptorOutlivesTheOwnersReference) {
  int fd = memfd_create("port-names", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  mach_port_t name = PortNameInsert(fd);
  // Retaining returns the same descriptor and adds a reference (1 → 2), so the owner's deallocate
  // leaves it open.
  EXPECT_EQ(PortNameRetainFd(name), fd);
  EXPECT_EQ(PortNameRefs(name), 2u);
  EXPECT_EQ(mach_port_deallocate(name), KERN_SUCCESS);  // the owner lets go first
  EXPECT_TRUE(FdOpen(fd));
  EXPECT_EQ(mach_port_deallocate(name), KERN_SUCCESS);
  EXPECT_FALSE(FdOpen(fd));
  EXPECT_EQ(PortNameRetainFd(name), -1);
  EXPECT_EQ(PortNameRetainFd(MACH_PORT_NULL), -1);
}

TEST(PortNames, SpecialAndBadNames) {
  EXPECT_FALSE(MACH_PORT_VALID(MACH_PORT_NULL));
  EXPECT_FALSE(MACH_PORT_VALID(MACH_PORT_DEAD));
  EXPECT_EQ(PortNameInsert(-1), MACH_PORT_NULL);
  // Deallocating NULL or DEAD succeeds without touching anything.
  EXPECT_EQ(mach_port_deallocate(MACH_PORT_NULL), KERN_SUCCESS);
  EXPECT_EQ(mach_port_deallocate(MACH_PORT_DEAD), KERN_SUCCESS);
  EXPECT_EQ(PortNameFd(MACH_PORT_NULL), -1);
  EXPECT_EQ(PortNameDupFd(12345678), -1);
}

TEST(PortNames, ConcurrentInsertAndDropGiveDistinctNames) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<mach_port_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each insert takes a fresh memfd; PortNameDupFd returns a new descriptor the caller
        // closes.
        mach_port_t n = PortNameInsert(memfd_create("p", MFD_CLOEXEC));
        int dup = PortNameDupFd(n);
        EXPECT_GE(dup, 0);
        close(dup);
        got[t].push_back(n);
        // Odd iterations drop their name, so only even indexes stay live; dropped names may be
        // handed out again.
        if (i % 2) {
          EXPECT_EQ(mach_port_deallocate(n), KERN_SUCCESS);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Only never-dropped names are collected; a reused odd name could legitimately equal a live one.
  std::vector<mach_port_t> live;
  for (auto& v : got)
    for (size_t i = 0; i < v.size(); i += 2) live.push_back(v[i]);
  std::sort(live.begin(), live.end());
  // After sorting, any duplicate would sit next to its twin, so adjacent_find finding nothing
  // proves the names are distinct.
  EXPECT_EQ(std::adjacent_find(live.begin(), live.end()), live.end());
  for (mach_port_t n : live) EXPECT_EQ(mach_port_deallocate(n), KERN_SUCCESS);
}

}  // namespace
