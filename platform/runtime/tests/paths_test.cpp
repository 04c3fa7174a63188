/*
 * Tests path mapping under PELKO_ROOT, the environment-driven home and temporary folders, and the
 * empty answers outside an app bundle. EnvVar limits each environment change to one block and
 * restores the earlier value when the block ends.
 */
#include "platform/runtime/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied now, because the pointer getenv returns may not survive the setenv
    // below.
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Restores the saved value, or removes the variable if it was unset before.
  ~EnvVar() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(Paths, SystemPathsMapUnderTheRootAndTheOpenFxFolderMovesToItsLinuxPlace) {
  // The cases are: no root, a root with and without a trailing slash, a root of "/" that adds
  // nothing, the plug-in folder itself, a path under it, and a sibling name that only shares its
  // prefix.
  struct Case {
    const char* root;
    const char* mac;
    const char* expected;
  } cases[] = {
      {nullptr, "/Applications", "/Applications"},
      {"/tmp/r", "/Applications/DaVinci Resolve.app", "/tmp/r/Applications/DaVinci Resolve.app"},
      {"/tmp/r/", "/Applications", "/tmp/r/Applications"},
      {"/", "/Applications", "/Applications"},
      {nullptr, "/Library/OFX/Plugins", "/usr/OFX/Plugins"},
      {"/tmp/r", "/Library/OFX/Plugins/pelkoResolve.ofx.bundle",
       "/tmp/r/usr/OFX/Plugins/pelkoResolve.ofx.bundle"},
      {"/tmp/r", "/Library/OFX/PluginsX", "/tmp/r/Library/OFX/PluginsX"},
  };
  for (const Case& c : cases) {
    // A fresh EnvVar on each pass restores PELKO_ROOT before the next case; a null root unsets it.
    EnvVar root("PELKO_ROOT", c.root);
    EXPECT_EQ(platform::MapSystemPath(c.mac), c.expected) << (c.root ? c.root : "(no root)") << " " << c.mac;
  }
}

TEST(Paths, HomeAndTemporaryFolderComeFromTheEnvironment) {
  {
    // HOME loses its trailing slash while TMPDIR gains one; the quote and the space pass through
    // untouched.
    EnvVar home("HOME", "/home/x/");
    EnvVar tmp("TMPDIR", "/tmp/it's here");
    EXPECT_EQ(platform::HomeFolder(), "/home/x");
    EXPECT_EQ(platform::TemporaryFolder(), "/tmp/it's here/");
  }
  // With TMPDIR unset, the /tmp fallback is used.
  EnvVar tmp("TMPDIR", nullptr);
  EXPECT_EQ(platform::TemporaryFolder(), "/tmp/");
}

TEST(Paths, AProgramOutsideAnyAppBundleHasNoResources) {
  // The test binary runs from no .app folder, so both lookups return empty.
  EXPECT_EQ(platform::MainBundlePath(), "");
  EXPECT_EQ(platform::MainBundleResource("pelkoResolve.ofx.bundle", "zip"), "");
}

}  // namespace
