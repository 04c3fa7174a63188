#pragma once
// Test helpers: throw-away folders, small bundles and the build's dev PKI.
#include <map>
#include <string>

#include "platform/codesign/codesign.h"

namespace codesign_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets PELKO_TRUST_ANCHOR for its lifetime (the dev anchor by default).
class AnchorScope {
 public:
  explicit AnchorScope(const std::string& anchor = DevAnchor());
  ~AnchorScope();
  static std::string DevAnchor();
  static std::string ForeignAnchor();

 private:
  std::string previous_;
  bool hadPrevious_ = false;
};

// "team1", "team2", "noteam", "foreign-team1".
platform::SecIdentityFiles Identity(const std::string& name);

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// A bundle folder with the given files (relative path -> contents) under it.
std::string MakeBundle(const std::string& parent, const std::string& name,
                       const std::map<std::string, std::string>& files);

// Signs or fails the test.
void Sign(const std::string& bundle, const std::string& identity, platform::SecCSFlags flags = 0);

platform::OSStatus Verify(const std::string& path, platform::SecCSFlags flags, const std::string& requirement,
                          std::string* error);

}  // namespace codesign_test
