/*
 * Tests the runtime folder under a fresh XDG_RUNTIME_DIR made by mkdtemp for each test and removed
 * afterwards, so the pelko folder is always created anew.
 */
#include "platform/runtime/runtime_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelko-rt-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    unsetenv("XDG_RUNTIME_DIR");
  }
  std::string root_;
};

TEST_F(RuntimeDirTest, CreatesPrivateFolders) {
  auto dir = platform::RuntimeSubdir("notify/io.pelko.x");
  ASSERT_TRUE(dir);
  // The path follows XDG_RUNTIME_DIR/pelko, and the innermost folder has exactly mode 0700.
  EXPECT_EQ(*dir, root_ + "/pelko/notify/io.pelko.x");
  struct stat st {};
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RuntimeDirTest, RefusesUnsafeFolders) {
  std::string error;
  // ".." as the first part is refused before anything below the base is made.
  EXPECT_FALSE(platform::RuntimeSubdir("../escape", &error));

  ASSERT_TRUE(platform::RuntimeDir());
  // Loosening the existing folder makes the next call fail, because it is checked rather than
  // recreated.
  chmod((root_ + "/pelko").c_str(), 0755);
  EXPECT_FALSE(platform::RuntimeDir(&error));
  EXPECT_NE(error.find("open to other users"), std::string::npos);

  std::filesystem::remove(root_ + "/pelko");
  // A symlink in place of the folder fails, because lstat sees the link and not /tmp.
  std::filesystem::create_symlink("/tmp", root_ + "/pelko");
  EXPECT_FALSE(platform::RuntimeDir(&error));
}

}  // namespace
