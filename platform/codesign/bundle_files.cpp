/*
 * Walks a bundle folder through directory descriptors without following symbolic links. It
 * collects the regular files, the nested bundles and any stray item in the signature folder into a
 * BundleScan, sorted by whole path. OpenBeneath resolves a relative path one component at a time
 * with O_NOFOLLOW and refuses empty, "." and ".." parts. ReadBeneath and ReadPath read a regular
 * file under a size cap. HashFd and HashBytes compute SHA-256 with OpenSSL. WriteFileAt replaces a
 * file by writing a hidden temporary, syncing it and renaming it over the name.
 */
#include "platform/codesign/bundle_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace platform::codesign_detail {
namespace {

// Nesting depth and the total count of entries seen in the whole walk; going past either fails the
// scan.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxEntries = 1u << 20;

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The name must be strictly longer than the suffix, so a bare ".app" does not count.
  return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// One walker serves a whole scan: entries counts across every folder, so kMaxEntries bounds the
// bundle as a whole, not each folder.
struct Walker {
  std::string_view skip;
  BundleScan* scan;
  std::string* error;
  size_t entries = 0;

  // Stores the message when a sink was given and returns false, so callers can return its result
  // directly.
  bool Fail(const std::string& message) {
    if (error) *error = message;
    return false;
  }

  // Lists the signature folder's own items: only regular files are expected.
  bool ScanSignatureDir(int parentFd, const std::string& relative) {
    UniqueFd fd(openat(parentFd, "_CodeSignature", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return Fail("cannot open " + relative + ": " + std::strerror(errno));
    DIR* dir = fdopendir(fd.get());
    if (!dir) return Fail("cannot list " + relative);
    // Once fdopendir succeeds, the DIR owns the descriptor; release keeps UniqueFd from closing it
    // a second time.
    fd.release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, closedir);
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Only the first is reported; keep a hostile folder from growing the list.
      if (name != "CodeResources" && name != "CodeDirectoryHash" && name != "CodeSignature" &&
          scan->strays.empty()) {
        scan->strays.push_back(relative + "/" + name);
      }
    }
    return true;
  }

  bool Walk(int dirFd, const std::string& prefix, int depth) {
    // The root is depth 0, so a chain of 65 nested folders below it fails.
    if (depth > kMaxDepth) return Fail("folders nested too deeply: " + prefix);
    // fdopendir takes its own descriptor so the caller's stays usable.
    int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return Fail("cannot open " + (prefix.empty() ? std::string(".") : prefix));
    DIR* dir = fdopendir(listFd);
    if (!dir) {
      close(listFd);
      return Fail("cannot list " + prefix);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, closedir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; setting errno to 0 first tells the two
    // cases apart.
    errno = 0;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++entries > kMaxEntries) return Fail("bundle has too many files");
      names.push_back(std::move(name));
    }
    if (errno != 0) return Fail("cannot list " + prefix);
    // Sorting makes the order of files and of recursion independent of the order the file system
    // lists them in.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string relative = prefix + name;
      // skip names one path, relative to the root, that is left out entirely.
      if (relative == skip) continue;
      // The signature folder is not walked: only its own items are listed, and none of them enter
      // files.
      if (relative == kCodeSignatureDir) {
        if (!ScanSignatureDir(dirFd, relative)) return false;
        continue;
      }
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW reports a link as a link, so it is refused below instead of being
      // followed.
      if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail("cannot read " + relative + ": " + std::strerror(errno));
      }
      if (S_ISLNK(st.st_mode)) return Fail("symbolic link not allowed in a bundle: " + relative);
      if (S_ISREG(st.st_mode)) {
        if (!IsSealablePath(relative)) return Fail("file name not allowed: " + relative);
        scan->files.push_back(relative);
        continue;
      }
      if (!S_ISDIR(st.st_mode)) return Fail("not a regular file or folder: " + relative);
      // O_NOFOLLOW makes the open fail if the folder was replaced by a link after fstatat.
      UniqueFd child(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return Fail("cannot open " + relative + ": " + std::strerror(errno));
      // A folder named *.app or *.bundle counts as nested only if it holds a Contents folder;
      // either way, its files are still walked into this scan.
      if (IsBundleName(name)) {
        struct stat contents {};
        if (fstatat(child.get(), "Contents", &contents, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(contents.st_mode)) {
          scan->nested.push_back(relative);
        }
      }
      if (!Walk(child.get(), relative + "/", depth + 1)) return false;
    }
    return true;
  }
};

// Accepts only a regular file. The size from fstat rejects large files before any read: a 10-byte
// file with a cap of 8 gives kTooLarge.
ReadResult ReadFd(int fd, size_t cap, std::string* out) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ReadResult::kError;
  if (static_cast<uint64_t>(st.st_size) > cap) return ReadResult::kTooLarge;
  out->clear();
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult::kError;
    if (n == 0) break;
    // The file may grow after fstat; the cap still holds.
    if (out->size() + static_cast<size_t>(n) > cap) return ReadResult::kTooLarge;
    out->append(buffer, static_cast<size_t>(n));
  }
  return ReadResult::kOk;
}

}  // namespace

// The self-assignment check keeps the descriptor from being closed and then taken over again.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

bool IsBundleName(std::string_view name) {
  return EndsWith(name, ".app") || EndsWith(name, ".bundle");
}

bool ScanBundle(int rootFd, std::string_view skip, BundleScan* scan, std::string* error) {
  *scan = BundleScan{};
  Walker walker{skip, scan, error};
  // The walk starts with an empty prefix, so paths come out relative to rootFd with no leading
  // slash.
  if (!walker.Walk(rootFd, "", 0)) return false;
  // Component-wise order differs from whole-path order ("a/b" vs "a.b"); the
  // manifest compares whole paths.
  std::sort(scan->files.begin(), scan->files.end());
  std::sort(scan->nested.begin(), scan->nested.end());
  return true;
}

UniqueFd OpenBeneath(int rootFd, std::string_view relative) {
  // Apart from sealable paths, any path that begins with kCodeSignatureDir is accepted, so the
  // signature files can be read.
  if (!IsSealablePath(relative) && relative.substr(0, kCodeSignatureDir.size()) != kCodeSignatureDir) {
    errno = EINVAL;
    return UniqueFd();
  }
  // Reopens the root as a descriptor of its own, so stepping through components never closes the
  // caller's rootFd.
  UniqueFd current(openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return UniqueFd();
  size_t start = 0;
  while (true) {
    size_t slash = relative.find('/', start);
    // "a/b/c" yields "a", then "b", then the leaf "c"; a trailing slash or "//" yields an empty
    // part, which is refused.
    std::string part(
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (part.empty() || part == "." || part == "..") {
      errno = EINVAL;
      return UniqueFd();
    }
    if (slash == std::string_view::npos) {
      // O_NONBLOCK: a FIFO put in place of a file must not hang the open.
      UniqueFd file(openat(current.get(), part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file) return UniqueFd();
      struct stat st {};
      if (fstat(file.get(), &st) != 0) return UniqueFd();
      if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
      }
      int flags = fcntl(file.get(), F_GETFL);
      // Blocking mode is restored so that later reads of the regular file behave normally.
      if (flags >= 0) fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
      return file;
    }
    UniqueFd next(openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return UniqueFd();
    // Replacing current closes the previous folder's descriptor.
    current = std::move(next);
    start = slash + 1;
  }
}

ReadResult ReadBeneath(int rootFd, std::string_view relative, size_t cap, std::string* out) {
  UniqueFd fd = OpenBeneath(rootFd, relative);
  // ENOENT from any component, whether a folder or the leaf, reports kMissing; every other failure
  // reports kError.
  if (!fd) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kError;
  return ReadFd(fd.get(), cap, out);
}

ReadResult ReadPath(const std::string& path, size_t cap, std::string* out) {
  // O_NONBLOCK keeps a FIFO from hanging the open; ReadFd then refuses anything that is not a
  // regular file.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kError;
  return ReadFd(fd.get(), cap, out);
}

bool HashFd(int fd, Sha256* digest) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  std::vector<unsigned char> buffer(1u << 20);
  // Rewinds first, so the whole file is hashed whatever the descriptor's position.
  if (lseek(fd, 0, SEEK_SET) < 0) return false;
  while (true) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1) return false;
  }
  unsigned int length = 0;
  // Succeeds only if OpenSSL finished the digest and its length matches the size of Sha256.
  return EVP_DigestFinal_ex(ctx.get(), digest->data(), &length) == 1 && length == digest->size();
}

Sha256 HashBytes(std::string_view bytes) {
  Sha256 digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

bool WriteFileAt(int dirFd, const std::string& name, std::string_view bytes, std::string* error) {
  // For the name "CodeResources" the temporary is ".CodeResources.new", in the same folder, so
  // renameat can swap it in within that folder.
  std::string temporary = "." + name + ".new";
  UniqueFd fd(openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    if (error) *error = "cannot write " + name + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error) *error = "cannot write " + name + ": " + std::strerror(errno);
      // The partial temporary is removed, and the file under the real name is left as it was.
      unlinkat(dirFd, temporary.c_str(), 0);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // fsync comes before the rename, so the data reaches the disk before the name switches to it.
  if (fsync(fd.get()) != 0 || renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
    if (error) *error = "cannot write " + name + ": " + std::strerror(errno);
    unlinkat(dirFd, temporary.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace platform::codesign_detail
