/*
 * Exercises the shared memory wrappers on a name unique to the test process, and unlinks it in
 * TearDown even when a test stops early. One test walks an object's whole life: exclusive create,
 * a refused second create, attach, size, bytes shared through two mappings, unlink, and the errors
 * that follow. The other test runs only as root; it hands the object to another uid and checks
 * that it is refused.
 */
#include "platform/shm/shm.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using platform::ShmCreateExclusive;
using platform::ShmOpenExisting;
using platform::ShmOwnedByCurrentUser;
using platform::ShmSize;
using platform::ShmUnlink;

class ShmTest : public ::testing::Test {
 protected:
  void TearDown() override { shm_unlink(name_.c_str()); }
  // The pid in the name keeps parallel test processes from colliding.
  std::string name_ = "/pelko.test.shm." + std::to_string(getpid());
};

TEST_F(ShmTest, CreateAttachUnlink) {
  std::string error;
  int creator = ShmCreateExclusive(name_, &error);
  ASSERT_GE(creator, 0) << error;
  struct stat st {};
  ASSERT_EQ(fstat(creator, &st), 0);
  // The new object is private to its owner: mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ShmOwnedByCurrentUser(creator));

  // The name is taken now: a second exclusive create fails with EEXIST, which
  // is how a second sender learns to attach instead.
  EXPECT_EQ(ShmCreateExclusive(name_, &error), -1);
  EXPECT_EQ(errno, EEXIST);

  // 0x100040 is 1,048,640 bytes, not a multiple of the page size, and ShmSize must report it
  // exactly.
  constexpr size_t kSize = 0x100040;
  ASSERT_EQ(ftruncate(creator, kSize), 0);
  int attached = ShmOpenExisting(name_, &error);
  ASSERT_GE(attached, 0) << error;
  EXPECT_EQ(ShmSize(attached), kSize);

  void* a = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, creator, 0);
  void* b = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, attached, 0);
  ASSERT_NE(a, MAP_FAILED);
  ASSERT_NE(b, MAP_FAILED);
  // Bytes written through the creator's mapping are read back through the attached one, showing
  // that both map the same object.
  std::memcpy(static_cast<char*>(a) + kSize - 4, "ring", 4);
  EXPECT_EQ(std::memcmp(static_cast<char*>(b) + kSize - 4, "ring", 4), 0);
  munmap(a, kSize);
  munmap(b, kSize);
  close(creator);
  close(attached);

  EXPECT_TRUE(ShmUnlink(name_, &error)) << error;
  // After unlink the name is gone, so attaching fails with ENOENT and the reason names the object.
  EXPECT_EQ(ShmOpenExisting(name_, &error), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(error.find(name_), std::string::npos);
  EXPECT_FALSE(ShmUnlink(name_));
  // fstat on -1 fails, giving nullopt.
  EXPECT_EQ(ShmSize(-1), std::nullopt);
}

TEST_F(ShmTest, RefusesAnObjectOwnedByAnotherUser) {
  // fchown to another uid needs root, so the test skips for other users.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the fixture to another uid";
  int fd = ShmCreateExclusive(name_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  // Gives the object to uid 65534, a uid other than the test's own.
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  std::string error;
  EXPECT_FALSE(ShmOwnedByCurrentUser(fd, &error));
  close(fd);

  error.clear();
  EXPECT_EQ(ShmOpenExisting(name_, &error), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_NE(error.find("owned by uid 65534"), std::string::npos) << error;
  // Refused without leaking a descriptor: the next one opened gets the same slot.
  int probe = dup(0);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(probe, fd);
  close(probe);
}

}  // namespace
