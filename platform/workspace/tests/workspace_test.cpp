// Running applications looked up by pid: real processes started from
// throw-away .app bundles.
#include "platform/workspace/workspace.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// Passed to posix_spawn so each child runs with this test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::BundleIdentifierOfBundle;
using platform::EnclosingApplicationBundle;
using platform::RunningApplicationWithProcessIdentifier;

// An XML Info.plist; the name holds an escaped entity and only the identifier is checked.
const char* kXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleName</key>
	<string>Stand-in &amp; co</string>
	<key>CFBundleIdentifier</key>
	<string>com.example.editor</string>
</dict>
</plist>
)";

// A binary plist holding a single CFBundleIdentifier key, made with libplist; the buffer from
// plist_to_bin is released with free after it is copied.
std::string BinaryPlist(const char* identifier) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(identifier));
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bin, &length);
  std::string out(bin, length);
  free(bin);
  plist_free(dict);
  return out;
}

class Workspace : public ::testing::Test {
 protected:
  // mkdtemp turns the XXXXXX into a unique name and creates that folder, so each test's bundles
  // live apart.
  void SetUp() override {
    char tmpl[] = "/tmp/workspace-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  // Kills and reaps every child still listed so that no sleep outlives the test, then deletes the
  // folder with all its bundles.
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // An .app bundle at `relative` holding a copy of sleep and, when given, an Info.plist.
  std::string Bundle(const std::string& relative, const std::string* plist) {
    const fs::path app = fs::path(dir_) / relative;
    fs::create_directories(app / "Contents" / "MacOS");
    // The executable must sit inside the bundle so that /proc/<pid>/exe points into it; sleep is
    // enough as long as it keeps running.
    fs::copy_file("/bin/sleep", app / "Contents" / "MacOS" / "editor");
    // Binary mode writes the plist bytes unchanged, which the binary and garbage cases need.
    if (plist) std::ofstream(app / "Contents" / "Info.plist", std::ios::binary) << *plist;
    return app.string();
  }

  pid_t Run(const std::string& exe) {
    // sleep 30 keeps the process alive while it is looked up; TearDown ends it long before that.
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("30"), nullptr};
    pid_t pid = -1;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    // Recorded so TearDown kills and reaps it.
    children_.push_back(pid);
    return pid;
  }

  std::string dir_;
  std::vector<pid_t> children_;
};

TEST_F(Workspace, BundleIdentifierOfARunningApplication) {
  const std::string xml = kXml;
  const std::string binary = BinaryPlist("com.example.binary");
  // A dictionary that lacks CFBundleIdentifier: the bundle is still found, with an empty
  // identifier.
  const std::string no_id =
      "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>x</string></dict></plist>";
  // The identifier is an integer, which the lookup refuses, leaving the identifier empty.
  const std::string not_text =
      "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><integer>7</integer></dict></plist>";
  const std::string garbage = "this is not a property list";
  // Each case gets its own bundle folder, because copy_file refuses a target that already exists.
  struct Case {
    const char* name;
    std::string relative;
    const std::string* plist;
    std::string identifier;
  } cases[] = {
      {"xml", "Editor.app", &xml, "com.example.editor"},
      {"binary", "Binary.app", &binary, "com.example.binary"},
      {"innermost bundle wins", "Outer.app/Contents/Helpers/Inner.app", &binary, "com.example.binary"},
      {"no identifier", "NoId.app", &no_id, ""},
      {"identifier not a text", "Number.app", &not_text, ""},
      {"not a plist", "Garbage.app", &garbage, ""},
      {"no Info.plist", "Bare.app", nullptr, ""},
  };
  for (const Case& c : cases) {
    const std::string app = Bundle(c.relative, c.plist);
    // The process runs from inside the bundle, so the lookup has to climb up from Contents/MacOS
    // to the .app folder.
    const pid_t pid = Run(app + "/Contents/MacOS/editor");
    auto found = RunningApplicationWithProcessIdentifier(pid);
    ASSERT_TRUE(found.has_value()) << c.name;
    EXPECT_EQ(found->processIdentifier, pid) << c.name;
    // For the nested case this must be the Inner.app path, not Outer.app.
    EXPECT_EQ(found->bundleURL, app) << c.name;
    EXPECT_EQ(found->bundleIdentifier, c.identifier) << c.name;
  }
}

TEST_F(Workspace, ProcessesWithoutABundleOrNotRunningAreNone) {
  // This test runs from the build folder, which is no bundle.
  EXPECT_FALSE(RunningApplicationWithProcessIdentifier(getpid()).has_value());
  // A running process whose executable lies in no .app folder.
  const pid_t pid = Run("/bin/sleep");
  EXPECT_FALSE(RunningApplicationWithProcessIdentifier(pid).has_value());
  // A pid no process has: the next one after a child that has been reaped.
  const std::string app = Bundle("Gone.app", nullptr);
  const pid_t gone = Run(app + "/Contents/MacOS/editor");
  kill(gone, SIGKILL);
  waitpid(gone, nullptr, 0);
  // Taken off the list so TearDown does not kill a pid that may already belong to another process.
  children_.pop_back();
  EXPECT_FALSE(RunningApplicationWithProcessIdentifier(gone).has_value());
  // Zero and negative pids are refused before /proc is consulted.
  EXPECT_FALSE(RunningApplicationWithProcessIdentifier(0).has_value());
  EXPECT_FALSE(RunningApplicationWithProcessIdentifier(-1).has_value());
}

TEST(WorkspacePaths, EnclosingBundle) {
  // Climbs from the executable's folder to the nearest *.app.
  EXPECT_EQ(EnclosingApplicationBundle("/Applications/A.app/Contents/MacOS/a"), "/Applications/A.app");
  EXPECT_EQ(EnclosingApplicationBundle("/x/A.app/Contents/B.app/Contents/MacOS/b"),
            "/x/A.app/Contents/B.app");
  EXPECT_EQ(EnclosingApplicationBundle("/usr/bin/a"), "");
  // The search starts at the parent folder, so a path naming a bundle is not inside itself.
  EXPECT_EQ(EnclosingApplicationBundle("/x/A.app"), "");  // the bundle itself is not inside one
  // A bundle with no readable Info.plist has no identifier.
  EXPECT_EQ(BundleIdentifierOfBundle("/nonexistent/A.app"), "");
}

}  // namespace
