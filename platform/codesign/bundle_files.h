#pragma once
// File-system side of code signing: a walk of a bundle's tree that never
// follows a symbolic link or opens a special file, capped reads and hashing.
// Internal to platform/codesign.
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/manifest.h"

namespace platform::codesign_detail {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// *.app or *.bundle (which covers *.ofx.bundle).
bool IsBundleName(std::string_view name);

struct BundleScan {
  std::vector<std::string> files;   // sealable regular files, sorted
  std::vector<std::string> nested;  // nested bundle folders (have Contents/), sorted
  std::vector<std::string> strays;  // unexpected items in the signature folder
};

// Walks the tree below `rootFd`. Symbolic links and special files anywhere
// fail the walk (named in `error`); `skip` (a relative path, may be empty) is
// left out whatever it is. Contents/_CodeSignature is not listed, only its
// unknown items (strays).
bool ScanBundle(int rootFd, std::string_view skip, BundleScan* scan, std::string* error);

// Opens a relative path below `rootFd` one component at a time, never
// following a link; the result is a regular file (or -1, errno set).
UniqueFd OpenBeneath(int rootFd, std::string_view relative);

enum class ReadResult { kOk, kMissing, kTooLarge, kError };
// Reads a regular file below `rootFd` of at most `cap` bytes.
ReadResult ReadBeneath(int rootFd, std::string_view relative, size_t cap, std::string* out);
// Reads a regular file by absolute path, at most `cap` bytes.
ReadResult ReadPath(const std::string& path, size_t cap, std::string* out);

bool HashFd(int fd, Sha256* digest);
Sha256 HashBytes(std::string_view bytes);

// Writes a file below `dirFd` atomically (temporary name, then rename).
bool WriteFileAt(int dirFd, const std::string& name, std::string_view bytes, std::string* error);

}  // namespace platform::codesign_detail
