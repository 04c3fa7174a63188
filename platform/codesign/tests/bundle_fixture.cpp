/*
 * Test helpers that build bundles on disk and drive the codesign API. TempDir and AnchorScope are
 * scope guards: one owns a fresh folder under /tmp and removes it, the other sets
 * PELKO_TRUST_ANCHOR and restores the earlier value. Sign and Verify wrap signing and the open,
 * compile, check sequence; Identity points at key and chain files in the dev PKI folder.
 */
#include "platform/codesign/tests/bundle_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace codesign_test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/pelko-cs-XXXXXX";
  // mkdtemp fills in the X's in place; on failure the test is marked failed and path_ stays empty,
  // which the destructor skips.
  char* made = mkdtemp(tmpl);
  EXPECT_NE(made, nullptr);
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // Tests make folders unreadable or odd; make them removable again.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  // The error_code overloads never throw, so a cleanup failure cannot abort a test.
  std::filesystem::remove_all(path_, ignored);
}

AnchorScope::AnchorScope(const std::string& anchor) {
  // The old value is copied now because the setenv below may invalidate getenv's pointer.
  if (const char* old = getenv("PELKO_TRUST_ANCHOR")) {
    previous_ = old;
    hadPrevious_ = true;
  }
  // The environment is process-wide; nested scopes restore correctly only when destroyed in
  // reverse order.
  setenv("PELKO_TRUST_ANCHOR", anchor.c_str(), 1);
}

AnchorScope::~AnchorScope() {
  if (hadPrevious_) {
    setenv("PELKO_TRUST_ANCHOR", previous_.c_str(), 1);
  } else {
    unsetenv("PELKO_TRUST_ANCHOR");
  }
}

std::string AnchorScope::DevAnchor() {
  return std::string(PELKO_DEVPKI_DIR) + "/anchor.pem";
}
std::string AnchorScope::ForeignAnchor() {
  return std::string(PELKO_DEVPKI_DIR) + "/foreign-anchor.pem";
}

platform::SecIdentityFiles Identity(const std::string& name) {
  std::string dir = std::string(PELKO_DEVPKI_DIR) + "/" + name;
  return {dir + "/key.pem", dir + "/chain.pem"};
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // ASSERT in a void helper returns only from the helper; the calling test keeps running.
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string MakeBundle(const std::string& parent, const std::string& name,
                       const std::map<std::string, std::string>& files) {
  std::string bundle = parent + "/" + name;
  std::filesystem::create_directories(bundle + "/Contents");
  // WriteFile creates parent folders, so relative paths may be nested.
  for (const auto& [relative, bytes] : files) WriteFile(bundle + "/" + relative, bytes);
  return bundle;
}

void Sign(const std::string& bundle, const std::string& identity, platform::SecCSFlags flags) {
  std::string error;
  ASSERT_EQ(platform::SecCodeSignBundle(bundle, Identity(identity), flags, &error), platform::errSecSuccess)
      << bundle << ": " << error;
}

platform::OSStatus Verify(const std::string& path, platform::SecCSFlags flags, const std::string& requirement,
                          std::string* error) {
  platform::SecStaticCodeRef code;
  // Returns the first failing step's status; an empty requirement stays null, so only the
  // signature and seal are checked.
  platform::OSStatus status = platform::SecStaticCodeCreateWithPath(path, 0, &code);
  if (status != platform::errSecSuccess) return status;
  platform::SecRequirementRef compiled;
  if (!requirement.empty()) {
    status = platform::SecRequirementCreateWithString(requirement, 0, &compiled, error);
    if (status != platform::errSecSuccess) return status;
  }
  return platform::SecStaticCodeCheckValidity(code, flags, compiled, error);
}

}  // namespace codesign_test
